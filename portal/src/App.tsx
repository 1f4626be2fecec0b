// Start-up and sign-in: reads /auth/config, completes an SSO return, and asks /reports/access
// what the caller (a stored, pasted or fresh token, or nobody with authentication off) may read;
// shows the sign-in screen when that is refused, else the application.
import { useCallback, useEffect, useRef, useState } from 'react';
import { parseAccess, type Access } from './lib/access';
import { errorText, fetchAuthConfig, getJSON, HttpError, type AuthConfig } from './lib/api';
import {
  beginLogin,
  bearerAfterLogin,
  cachedMetadata,
  completeLogin,
  endSessionURL,
  kIdTokenKey,
  kTokenKey,
  redirectURI,
} from './lib/oidc';
import { firstStep, kSessionExpired, kTokenNoLongerValid, kTokenRefused } from './lib/session';
import SignIn from './SignIn';
import Shell from './Shell';

type Phase =
  | { kind: 'loading' }
  | { kind: 'sign-in'; message: string }
  | { kind: 'failed'; message: string }
  | { kind: 'app'; access: Access };

const storage = window.sessionStorage;

function stripQuery() {
  window.history.replaceState(null, '', window.location.pathname);
}

export default function App() {
  const [phase, setPhase] = useState<Phase>({ kind: 'loading' });
  const [authConfig, setAuthConfig] = useState<AuthConfig | null>(null);
  const [token, setToken] = useState<string | null>(null);
  const started = useRef(false);

  const signIn = useCallback((message: string) => {
    storage.removeItem(kTokenKey);
    setToken(null);
    setPhase({ kind: 'sign-in', message });
  }, []);

  // Opens the application for the token (null: none is sent) once /reports/access accepts it;
  // a 401 goes to sign-in with the message given, any other failure says what it was.
  const openWith = useCallback(
    async (t: string | null, refused: string) => {
      try {
        const access = parseAccess(await getJSON<unknown>('/reports/access', t));
        setToken(t);
        setPhase({ kind: 'app', access });
      } catch (err) {
        if (err instanceof HttpError && err.status === 401) signIn(refused);
        else if (t === null) setPhase({ kind: 'failed', message: errorText(err) });
        else signIn(errorText(err));
      }
    },
    [signIn],
  );

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      const cfg = await fetchAuthConfig();
      setAuthConfig(cfg);
      let query = new URLSearchParams(window.location.search);
      let step = firstStep(cfg, query, storage.getItem(kTokenKey));
      if (step.kind === 'strip-query-then-continue') {
        stripQuery();
        query = new URLSearchParams();
        step = firstStep(cfg, query, storage.getItem(kTokenKey));
      }
      switch (step.kind) {
        case 'open':
          // With authentication off no token is ever sent.
          await openWith(cfg && !cfg.enabled ? null : storage.getItem(kTokenKey), kSessionExpired);
          return;
        case 'callback': {
          const oidc = cfg!.oidc!;
          try {
            const login = await completeLogin(query, oidc, redirectURI(window.location), storage, fetch);
            stripQuery();
            const bearer = bearerAfterLogin(login, oidc);
            storage.setItem(kTokenKey, bearer);
            if (login.idToken) storage.setItem(kIdTokenKey, login.idToken);
            await openWith(bearer, kTokenRefused);
          } catch (err) {
            stripQuery();
            signIn(err instanceof Error ? err.message : String(err));
          }
          return;
        }
        case 'test-token':
          await openWith(storage.getItem(kTokenKey), kTokenNoLongerValid);
          return;
        default:
          setPhase({ kind: 'sign-in', message: '' });
      }
    })();
  }, [openWith, signIn]);

  const acceptToken = (text: string) => {
    const t = text.trim();
    if (!t) return;
    storage.setItem(kTokenKey, t);
    void openWith(t, kTokenRefused);
  };

  const startSSO = async () => {
    const oidc = authConfig?.oidc;
    if (!oidc) return;
    const url = await beginLogin(oidc, redirectURI(window.location), storage, fetch);
    window.location.assign(url);
  };

  const logout = () => {
    storage.removeItem(kTokenKey);
    const oidc = authConfig?.oidc;
    let endSession: string | null = null;
    if (oidc) {
      const hint = storage.getItem(kIdTokenKey);
      endSession = endSessionURL(cachedMetadata(oidc.issuer, storage), oidc.client_id, window.location.href, hint);
      if (endSession) storage.removeItem(kIdTokenKey);
    }
    // The screens go in the same update as the token: a screen left mounted without it would
    // refresh without a token (a 401) while the browser leaves for the provider's logout page.
    setToken(null);
    if (authConfig?.enabled) setPhase({ kind: 'sign-in', message: '' });
    if (endSession) window.location.assign(endSession);
  };

  if (phase.kind === 'loading') return <div className="loading">Loading…</div>;
  if (phase.kind === 'failed')
    return (
      <div className="loading" role="alert">
        The portal cannot start: {phase.message}
      </div>
    );
  if (phase.kind === 'sign-in')
    return <SignIn message={phase.message} sso={Boolean(authConfig?.oidc)} onToken={acceptToken} onSSO={startSSO} />;
  return (
    <Shell token={token} access={phase.access} onUnauthorized={() => signIn(kSessionExpired)} onLogout={logout} />
  );
}
