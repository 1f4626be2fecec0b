// Single sign-on with OpenID Connect: authorization code flow with PKCE (S256), the provider's
// endpoints cached per issuer in session storage, and the end-session redirect on logout.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

export const kTokenKey = 'velmo_token';
export const kVerifierKey = 'velmo_pkce_verifier';
export const kStateKey = 'velmo_oauth_state';
export const kMetadataKeyPrefix = 'velmo_oidc_provider_metadata';
export const kIdTokenKey = 'velmo_oidc_id_token';

// The "oidc" part of /auth/config.
export interface OIDCSettings {
  issuer: string;
  client_id: string;
  prefer_id_token?: boolean;
}

export interface ProviderMetadata {
  authorization_endpoint: string;
  token_endpoint: string;
  end_session_endpoint?: string;
}

export function base64url(bytes: Uint8Array): string {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function randomBase64url(byteCount: number): string {
  const bytes = new Uint8Array(byteCount);
  crypto.getRandomValues(bytes);
  return base64url(bytes);
}

// The S256 code challenge: base64url of the SHA-256 of the verifier's text.
export async function pkceChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64url(new Uint8Array(digest));
}

export const metadataKey = (issuer: string) => `${kMetadataKeyPrefix}:${issuer}`;

function trimSlashes(url: string): string {
  return url.replace(/\/+$/, '');
}

// The provider's endpoints from its discovery document, cached in storage.
export async function providerMetadata(
  issuer: string,
  storage: KeyValueStore,
  fetchFn: FetchFn,
): Promise<ProviderMetadata> {
  const cached = storage.getItem(metadataKey(issuer));
  if (cached) {
    try {
      const m = JSON.parse(cached) as ProviderMetadata;
      if (m.authorization_endpoint && m.token_endpoint) return m;
    } catch {
      // A damaged cache entry is replaced below.
    }
  }
  const res = await fetchFn(`${trimSlashes(issuer)}/.well-known/openid-configuration`);
  if (!res.ok) throw new Error(`Could not discover OIDC provider metadata: HTTP ${res.status} from ${issuer}`);
  const doc = (await res.json()) as Partial<ProviderMetadata>;
  if (typeof doc.authorization_endpoint !== 'string' || typeof doc.token_endpoint !== 'string' ||
      !doc.authorization_endpoint || !doc.token_endpoint)
    throw new Error('OIDC discovery document is missing authorization_endpoint/token_endpoint.');
  const m: ProviderMetadata = {
    authorization_endpoint: doc.authorization_endpoint,
    token_endpoint: doc.token_endpoint,
  };
  if (typeof doc.end_session_endpoint === 'string' && doc.end_session_endpoint)
    m.end_session_endpoint = doc.end_session_endpoint;
  storage.setItem(metadataKey(issuer), JSON.stringify(m));
  return m;
}

// Where the provider sends the browser back: the page without its query.
export function redirectURI(location: { origin: string; pathname: string }): string {
  return location.origin + location.pathname;
}

// Starts a login: stores a fresh verifier and state and returns the authorization URL.
export async function beginLogin(
  oidc: OIDCSettings,
  redirectUri: string,
  storage: KeyValueStore,
  fetchFn: FetchFn,
): Promise<string> {
  const meta = await providerMetadata(oidc.issuer, storage, fetchFn);
  const verifier = randomBase64url(32);
  const state = randomBase64url(16);
  storage.setItem(kVerifierKey, verifier);
  storage.setItem(kStateKey, state);
  const url = new URL(meta.authorization_endpoint);
  url.searchParams.set('client_id', oidc.client_id);
  url.searchParams.set('redirect_uri', redirectUri);
  url.searchParams.set('response_type', 'code');
  url.searchParams.set('scope', 'openid');
  url.searchParams.set('state', state);
  url.searchParams.set('code_challenge', await pkceChallenge(verifier));
  url.searchParams.set('code_challenge_method', 'S256');
  return url.toString();
}

export interface LoginResult {
  accessToken: string;
  idToken?: string;
}

// Completes a login from the callback's query: checks the state, exchanges the code with the
// stored verifier. The stored state and verifier are removed whatever the outcome.
export async function completeLogin(
  query: URLSearchParams,
  oidc: OIDCSettings,
  redirectUri: string,
  storage: KeyValueStore,
  fetchFn: FetchFn,
): Promise<LoginResult> {
  const storedState = storage.getItem(kStateKey);
  const verifier = storage.getItem(kVerifierKey);
  storage.removeItem(kStateKey);
  storage.removeItem(kVerifierKey);
  const code = query.get('code');
  if (!code) throw new Error("OIDC callback missing 'code' parameter.");
  if (!storedState || query.get('state') !== storedState)
    throw new Error('OIDC login failed: state mismatch. This login attempt may have expired — try again.');
  if (!verifier) throw new Error('OIDC login failed: missing PKCE verifier. Try logging in again.');
  const meta = await providerMetadata(oidc.issuer, storage, fetchFn);
  const body = new URLSearchParams({
    grant_type: 'authorization_code',
    code,
    redirect_uri: redirectUri,
    client_id: oidc.client_id,
    code_verifier: verifier,
  });
  const res = await fetchFn(meta.token_endpoint, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: body.toString(),
  });
  if (!res.ok) throw new Error(`OIDC token exchange failed: HTTP ${res.status}`);
  const tokens = (await res.json()) as { access_token?: unknown; id_token?: unknown };
  if (typeof tokens.access_token !== 'string' || !tokens.access_token)
    throw new Error('OIDC token exchange succeeded but returned no access_token.');
  const result: LoginResult = { accessToken: tokens.access_token };
  if (typeof tokens.id_token === 'string' && tokens.id_token) result.idToken = tokens.id_token;
  return result;
}

// The bearer the portal sends after SSO. The server verifies tokens issued for its audience;
// where the gateway asks for it, that is the ID token (many providers' access tokens are
// opaque or meant for another audience).
export function bearerAfterLogin(login: LoginResult, oidc: OIDCSettings): string {
  if (oidc.prefer_id_token && login.idToken) return login.idToken;
  return login.accessToken;
}

// The provider's end-session URL for logout, or null when the provider has none.
export function endSessionURL(
  meta: ProviderMetadata | null,
  clientId: string,
  postLogoutRedirect: string,
  idTokenHint: string | null,
): string | null {
  if (!meta?.end_session_endpoint) return null;
  const url = new URL(meta.end_session_endpoint);
  url.searchParams.set('client_id', clientId);
  url.searchParams.set('post_logout_redirect_uri', postLogoutRedirect);
  if (idTokenHint) url.searchParams.set('id_token_hint', idTokenHint);
  return url.toString();
}

// Cached endpoints for logout, without asking the provider.
export function cachedMetadata(issuer: string, storage: KeyValueStore): ProviderMetadata | null {
  const text = storage.getItem(metadataKey(issuer));
  if (!text) return null;
  try {
    return JSON.parse(text) as ProviderMetadata;
  } catch {
    return null;
  }
}
