import { describe, expect, it } from 'vitest';
import { authHeaders } from './api';
import { firstStep } from './session';

describe('firstStep', () => {
  const on = { enabled: true };
  const sso = { enabled: true, oidc: { issuer: 'https://idp', client_id: 'portal' } };
  it.each([
    ['discovery unreachable: open', null, '', 'tok', 'open'],
    ['authentication off: open, even with a stored token', { enabled: false }, '', 'tok', 'open'],
    ['authentication off: a code is ignored', { enabled: false }, '?code=x', null, 'open'],
    ['back from the provider', sso, '?code=x&state=y', 'old', 'callback'],
    ['a code without SSO is stripped', on, '?code=x', null, 'strip-query-then-continue'],
    ['a stored token is tested', on, '', 'tok', 'test-token'],
    ['nothing stored: sign in', sso, '', null, 'sign-in'],
  ])('%s', (_n, cfg, query, token, want) => {
    expect(firstStep(cfg, new URLSearchParams(query), token).kind).toBe(want);
  });
});

describe('authHeaders', () => {
  it('carries the bearer only when a token is stored', () => {
    expect(authHeaders(null)).toEqual({});
    expect(authHeaders('')).toEqual({});
    expect(authHeaders('velmo_abc')).toEqual({ Authorization: 'Bearer velmo_abc' });
  });
});
