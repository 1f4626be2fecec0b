// Start-up and sign-in: reads /auth/config, completes an SSO return, tests a stored token, and
// shows either the sign-in screen or the application.
import { useCallback, useEffect, useRef, useState } from 'react';
import { fetchAuthConfig, getJSON, type AuthConfig } from './lib/api';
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
import { firstStep, kSessionExpired, kTokenNoLongerValid } from './lib/session';
import SignIn from './SignIn';
import Shell from './Shell';

type Phase = { kind: 'loading' } | { kind: 'sign-in'; message: string } | { kind: 'app' };

const storage = window.sessionStorage;

function stripQuery() {
  window.history.replaceState(null, '', window.location.pathname);
}

export default function App() {
  const [phase, setPhase] = useState<Phase>({ kind: 'loading' });
  const [authConfig, setAuthConfig] = useState<AuthConfig | null>(null);
  const [token, setToken] = useState<string | null>(null);
  const started = useRef(false);

  const openWith = useCallback((t: string | null) => {
    setToken(t);
    setPhase({ kind: 'app' });
  }, []);

  const signIn = useCallback((message: string) => {
    storage.removeItem(kTokenKey);
    setToken(null);
    setPhase({ kind: 'sign-in', message });
  }, []);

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
          openWith(cfg && !cfg.enabled ? null : storage.getItem(kTokenKey));
          return;
        case 'callback': {
          const oidc = cfg!.oidc!;
          try {
            const login = await completeLogin(query, oidc, redirectURI(window.location), storage, fetch);
            stripQuery();
            const bearer = bearerAfterLogin(login, oidc);
            storage.setItem(kTokenKey, bearer);
            if (login.idToken) storage.setItem(kIdTokenKey, login.idToken);
            openWith(bearer);
          } catch (err) {
            stripQuery();
            signIn(err instanceof Error ? err.message : String(err));
          }
          return;
        }
        case 'test-token': {
          const stored = storage.getItem(kTokenKey);
          try {
            await getJSON('/reports/summary', stored);
            openWith(stored);
          } catch {
            signIn(kTokenNoLongerValid);
          }
          return;
        }
        default:
          setPhase({ kind: 'sign-in', message: '' });
      }
    })();
  }, [openWith, signIn]);

  const acceptToken = (text: string) => {
    const t = text.trim();
    if (!t) return;
    storage.setItem(kTokenKey, t);
    openWith(t);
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
  if (phase.kind === 'sign-in')
    return <SignIn message={phase.message} sso={Boolean(authConfig?.oidc)} onToken={acceptToken} onSSO={startSSO} />;
  return <Shell token={token} onUnauthorized={() => signIn(kSessionExpired)} onLogout={logout} />;
}
