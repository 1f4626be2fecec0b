// Start-up decisions of the portal: whether a sign-in screen is needed, and what it says.
import type { AuthConfig } from './api';

export const kSessionExpired = 'Your session expired — please log in again.';
export const kTokenNoLongerValid = 'Your session token is no longer valid — please log in again.';

export type StartStep =
  | { kind: 'open' } // straight into the application
  | { kind: 'callback' } // back from the provider with a code
  | { kind: 'strip-query-then-continue' } // a code without SSO configured
  | { kind: 'test-token' } // a stored token to try on /reports/summary
  | { kind: 'sign-in' };

// What the portal does first, from the discovery document (null when it could not be read),
// the page's query and the stored token.
export function firstStep(cfg: AuthConfig | null, query: URLSearchParams, storedToken: string | null): StartStep {
  if (!cfg || !cfg.enabled) return { kind: 'open' };
  if (query.has('code')) return cfg.oidc ? { kind: 'callback' } : { kind: 'strip-query-then-continue' };
  if (storedToken) return { kind: 'test-token' };
  return { kind: 'sign-in' };
}
