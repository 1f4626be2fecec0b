import { beforeEach, describe, expect, it } from 'vitest';
import {
  beginLogin,
  bearerAfterLogin,
  completeLogin,
  endSessionURL,
  kStateKey,
  kVerifierKey,
  metadataKey,
  pkceChallenge,
  providerMetadata,
  type FetchFn,
  type KeyValueStore,
} from './oidc';

// Session storage as the browser keeps it: strings by key.
class MemoryStorage implements KeyValueStore {
  items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

const issuer = 'https://idp.example.com/realms/ops';
const discovery = {
  issuer,
  authorization_endpoint: `${issuer}/auth`,
  token_endpoint: `${issuer}/token`,
  end_session_endpoint: `${issuer}/logout`,
};
const oidc = { issuer, client_id: 'portal' };

interface Call {
  url: string;
  init?: RequestInit;
}

// A provider that answers discovery and token requests from a table, and records the calls.
function provider(answers: Record<string, () => Response>) {
  const calls: Call[] = [];
  const fetchFn: FetchFn = async (url, init) => {
    calls.push({ url, init });
    const answer = answers[url];
    return answer ? answer() : new Response('not found', { status: 404 });
  };
  return { calls, fetchFn };
}
const json = (body: unknown, status = 200) => () => new Response(JSON.stringify(body), { status });

describe('PKCE', () => {
  it('the challenge is the base64url SHA-256 of the verifier, without padding', async () => {
    // The example of RFC 7636, appendix B.
    expect(await pkceChallenge('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).toBe(
      'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM',
    );
  });

  it('a login stores a fresh 32-byte verifier and 16-byte state and sends S256', async () => {
    const storage = new MemoryStorage();
    const { fetchFn } = provider({ [`${issuer}/.well-known/openid-configuration`]: json(discovery) });
    const url = new URL(await beginLogin(oidc, 'http://127.0.0.1:8080/portal/', storage, fetchFn));
    const verifier = storage.getItem(kVerifierKey)!;
    const state = storage.getItem(kStateKey)!;
    expect(verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(state).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(url.origin + url.pathname).toBe(discovery.authorization_endpoint);
    expect(Object.fromEntries(url.searchParams)).toEqual({
      client_id: 'portal',
      redirect_uri: 'http://127.0.0.1:8080/portal/',
      response_type: 'code',
      scope: 'openid',
      state,
      code_challenge: await pkceChallenge(verifier),
      code_challenge_method: 'S256',
    });
    await beginLogin(oidc, 'http://127.0.0.1:8080/portal/', storage, fetchFn);
    expect(storage.getItem(kVerifierKey)).not.toBe(verifier);
    expect(storage.getItem(kStateKey)).not.toBe(state);
  });
});

describe('providerMetadata', () => {
  it('strips trailing slashes from the issuer and caches the endpoints per issuer', async () => {
    const storage = new MemoryStorage();
    const { calls, fetchFn } = provider({ [`${issuer}/.well-known/openid-configuration`]: json(discovery) });
    const meta = await providerMetadata(`${issuer}//`, storage, fetchFn);
    expect(meta).toEqual({
      authorization_endpoint: discovery.authorization_endpoint,
      token_endpoint: discovery.token_endpoint,
      end_session_endpoint: discovery.end_session_endpoint,
    });
    await providerMetadata(`${issuer}//`, storage, fetchFn);
    expect(calls).toHaveLength(1);
    expect(storage.getItem(metadataKey(`${issuer}//`))).not.toBeNull();
  });

  it.each([
    ['a failing discovery', json({}, 503), `Could not discover OIDC provider metadata: HTTP 503 from ${issuer}`],
    [
      'a document without a token endpoint',
      json({ authorization_endpoint: `${issuer}/auth` }),
      'OIDC discovery document is missing authorization_endpoint/token_endpoint.',
    ],
  ])('%s', async (_n, answer, message) => {
    const { fetchFn } = provider({ [`${issuer}/.well-known/openid-configuration`]: answer });
    await expect(providerMetadata(issuer, new MemoryStorage(), fetchFn)).rejects.toThrow(message);
  });
});

describe('completeLogin', () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = new MemoryStorage();
    storage.setItem(kStateKey, 'state-1');
    storage.setItem(kVerifierKey, 'verifier-1');
    storage.setItem(metadataKey(issuer), JSON.stringify(discovery));
  });
  const redirect = 'http://127.0.0.1:8080/portal/';

  it.each<[string, string, (() => void) | null, string]>([
    ['no code', 'state=state-1', null, "OIDC callback missing 'code' parameter."],
    ['another state', 'code=c&state=state-2', null, 'OIDC login failed: state mismatch. This login attempt may have expired — try again.'],
    ['no state', 'code=c', null, 'OIDC login failed: state mismatch. This login attempt may have expired — try again.'],
    [
      'no stored state',
      'code=c&state=state-1',
      () => storage.removeItem(kStateKey),
      'OIDC login failed: state mismatch. This login attempt may have expired — try again.',
    ],
    [
      'no stored verifier',
      'code=c&state=state-1',
      () => storage.removeItem(kVerifierKey),
      'OIDC login failed: missing PKCE verifier. Try logging in again.',
    ],
  ])('refuses a callback with %s without calling the provider', async (_n, query, prepare, message) => {
    prepare?.();
    const { calls, fetchFn } = provider({});
    await expect(completeLogin(new URLSearchParams(query), oidc, redirect, storage, fetchFn)).rejects.toThrow(message);
    expect(calls).toHaveLength(0);
    expect(storage.getItem(kStateKey)).toBeNull();
    expect(storage.getItem(kVerifierKey)).toBeNull();
  });

  it('exchanges the code with the stored verifier', async () => {
    const { calls, fetchFn } = provider({ [discovery.token_endpoint]: json({ access_token: 'at', id_token: 'it' }) });
    const login = await completeLogin(new URLSearchParams('code=c-1&state=state-1'), oidc, redirect, storage, fetchFn);
    expect(login).toEqual({ accessToken: 'at', idToken: 'it' });
    expect(calls).toHaveLength(1);
    expect(calls[0].init?.method).toBe('POST');
    expect(Object.fromEntries(new URLSearchParams(String(calls[0].init?.body)))).toEqual({
      grant_type: 'authorization_code',
      code: 'c-1',
      redirect_uri: redirect,
      client_id: 'portal',
      code_verifier: 'verifier-1',
    });
    // A second use of the same callback finds no state.
    await expect(completeLogin(new URLSearchParams('code=c-1&state=state-1'), oidc, redirect, storage, fetchFn)).rejects.toThrow(
      /state mismatch/,
    );
  });

  it.each([
    ['a refused exchange', json({ error: 'invalid_grant' }, 400), 'OIDC token exchange failed: HTTP 400'],
    ['an answer without an access token', json({ id_token: 'it' }), 'OIDC token exchange succeeded but returned no access_token.'],
  ])('%s', async (_n, answer, message) => {
    const { fetchFn } = provider({ [discovery.token_endpoint]: answer });
    await expect(completeLogin(new URLSearchParams('code=c&state=state-1'), oidc, redirect, storage, fetchFn)).rejects.toThrow(message);
  });
});

describe('bearerAfterLogin', () => {
  it.each([
    ['the access token by default', { accessToken: 'at', idToken: 'it' }, false, 'at'],
    ['the ID token when the gateway prefers it', { accessToken: 'at', idToken: 'it' }, true, 'it'],
    ['the access token when no ID token came back', { accessToken: 'at' }, true, 'at'],
  ])('%s', (_n, login, prefer, want) => {
    expect(bearerAfterLogin(login, { ...oidc, prefer_id_token: prefer })).toBe(want);
  });
});

describe('endSessionURL', () => {
  it('sends the client, the return address and the ID token hint when known', () => {
    const url = new URL(endSessionURL(discovery, 'portal', 'http://127.0.0.1:8080/portal/', 'id.tok.en')!);
    expect(Object.fromEntries(url.searchParams)).toEqual({
      client_id: 'portal',
      post_logout_redirect_uri: 'http://127.0.0.1:8080/portal/',
      id_token_hint: 'id.tok.en',
    });
    expect(new URL(endSessionURL(discovery, 'portal', 'x:/', null)!).searchParams.has('id_token_hint')).toBe(false);
    expect(endSessionURL({ ...discovery, end_session_endpoint: undefined }, 'portal', 'x:/', null)).toBeNull();
  });
});
