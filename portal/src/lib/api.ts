// Calls to the reports API of the page's own origin.

export class HttpError extends Error {
  constructor(
    readonly path: string,
    readonly status: number,
    readonly body: string,
  ) {
    super(`${path}: HTTP ${status}`);
  }
}

// The headers of a call: the bearer token when one is stored, nothing otherwise.
export function authHeaders(token: string | null): Record<string, string> {
  return token ? { Authorization: `Bearer ${token}` } : {};
}

async function send(path: string, token: string | null, init: RequestInit = {}): Promise<Response> {
  const headers = { ...authHeaders(token), ...((init.headers as Record<string, string>) ?? {}) };
  const res = await fetch(path, { ...init, headers, credentials: 'same-origin', cache: 'no-store' });
  if (!res.ok) throw new HttpError(path, res.status, (await res.text().catch(() => '')).trim());
  return res;
}

export async function getJSON<T>(path: string, token: string | null): Promise<T> {
  return (await (await send(path, token)).json()) as T;
}

export async function postJSON<T>(path: string, body: unknown, token: string | null): Promise<T> {
  const res = await send(path, token, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return (await res.json()) as T;
}

// The discovery document; null when it cannot be read.
export interface AuthConfig {
  enabled: boolean;
  oidc?: { issuer: string; client_id: string; prefer_id_token?: boolean };
}

export async function fetchAuthConfig(): Promise<AuthConfig | null> {
  try {
    const res = await fetch('/auth/config', { cache: 'no-store' });
    if (!res.ok) return null;
    return (await res.json()) as AuthConfig;
  } catch {
    return null;
  }
}
