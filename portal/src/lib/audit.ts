// Audit entries as the reports API returns them, and the counts, buckets and filters that the
// Dashboard and the Audit Log draw from them.

export interface AuditEntry {
  timestamp?: string;
  connector_id?: string;
  tool?: string;
  table?: string;
  identity?: string;
  verdict?: string;
  message?: string;
  blocked_reason?: string;
  row_count?: number;
  duration_ms?: number;
  client_name?: string;
  client_version?: string;
  params?: unknown;
}

export const kVerdicts = ['allowed', 'blocked', 'error'] as const;
export type Verdict = (typeof kVerdicts)[number];

export const connectorLabel = (e: AuditEntry): string => e.connector_id || 'default';
export const identityLabel = (e: AuditEntry): string => e.identity || 'anonymous';
export const detailText = (e: AuditEntry): string => e.message || e.blocked_reason || '';

export interface VerdictCounts {
  total: number;
  allowed: number;
  blocked: number;
  error: number;
}

export function countByVerdict(entries: AuditEntry[]): VerdictCounts {
  const c: VerdictCounts = { total: entries.length, allowed: 0, blocked: 0, error: 0 };
  for (const e of entries) {
    if (e.verdict === 'allowed' || e.verdict === 'blocked' || e.verdict === 'error') c[e.verdict]++;
  }
  return c;
}

// Sorted distinct values of a label over the entries.
export function distinct(entries: AuditEntry[], label: (e: AuditEntry) => string): string[] {
  return [...new Set(entries.map(label).filter((v) => v !== ''))].sort();
}

export interface DashboardFilter {
  connector: string; // '' for all
  identity: string;
}

export function applyDashboardFilter(entries: AuditEntry[], f: DashboardFilter): AuditEntry[] {
  return entries.filter(
    (e) => (!f.connector || connectorLabel(e) === f.connector) && (!f.identity || identityLabel(e) === f.identity),
  );
}

export interface ActivityFilter {
  search: string;
  verdict: string; // '' for all
  tool: string; // substring
  identity: string; // substring
}

export const kNoActivityFilter: ActivityFilter = { search: '', verdict: '', tool: '', identity: '' };

function paramsText(params: unknown): string {
  if (params === undefined) return '';
  try {
    return JSON.stringify(params) ?? '';
  } catch {
    return '';
  }
}

// The text the free search looks through.
function searchText(e: AuditEntry): string {
  return [
    e.tool,
    connectorLabel(e),
    e.table,
    identityLabel(e),
    e.client_name,
    e.client_version,
    e.verdict,
    e.blocked_reason,
    paramsText(e.params),
  ]
    .filter(Boolean)
    .join('\n')
    .toLowerCase();
}

export function applyActivityFilter(entries: AuditEntry[], f: ActivityFilter): AuditEntry[] {
  const search = f.search.trim().toLowerCase();
  const tool = f.tool.trim().toLowerCase();
  const identity = f.identity.trim().toLowerCase();
  return entries.filter(
    (e) =>
      (!search || searchText(e).includes(search)) &&
      (!f.verdict || e.verdict === f.verdict) &&
      (!tool || (e.tool ?? '').toLowerCase().includes(tool)) &&
      (!identity || identityLabel(e).toLowerCase().includes(identity)),
  );
}

export interface MinuteBucket {
  minute: number; // start of the minute, ms since the epoch
  allowed: number;
  blocked: number;
  error: number;
  latencySum: number;
  calls: number;
}

// At most this many empty minutes are drawn between calls; longer ranges show only the minutes
// that had calls.
export const kMaxFilledMinutes = 24 * 60;

// Per-minute counts by verdict and latency sums, oldest first; undated entries are left out.
// With bounds, every minute between them gets a bucket (empty ones too) when there are not more
// than kMaxFilledMinutes of them.
export function perMinute(entries: AuditEntry[], bounds?: { fromMs: number; toMs: number }): MinuteBucket[] {
  const buckets = new Map<number, MinuteBucket>();
  for (const e of entries) {
    const t = e.timestamp ? Date.parse(e.timestamp) : NaN;
    if (Number.isNaN(t)) continue;
    const minute = Math.floor(t / 60_000) * 60_000;
    let b = buckets.get(minute);
    if (!b) {
      b = { minute, allowed: 0, blocked: 0, error: 0, latencySum: 0, calls: 0 };
      buckets.set(minute, b);
    }
    if (e.verdict === 'allowed' || e.verdict === 'blocked' || e.verdict === 'error') b[e.verdict]++;
    b.latencySum += e.duration_ms ?? 0;
    b.calls++;
  }
  if (bounds && Number.isFinite(bounds.fromMs) && Number.isFinite(bounds.toMs)) {
    const first = Math.floor(bounds.fromMs / 60_000) * 60_000;
    const last = Math.floor(bounds.toMs / 60_000) * 60_000;
    if (last >= first && (last - first) / 60_000 < kMaxFilledMinutes) {
      for (let m = first; m <= last; m += 60_000)
        if (!buckets.has(m)) buckets.set(m, { minute: m, allowed: 0, blocked: 0, error: 0, latencySum: 0, calls: 0 });
    }
  }
  return [...buckets.values()].sort((a, b) => a.minute - b.minute);
}

// Counts by label, largest first (ties by name); past `top` the rest are summed as "others".
export function topCounts(
  entries: AuditEntry[],
  label: (e: AuditEntry) => string,
  top: number,
): { label: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const e of entries) counts.set(label(e), (counts.get(label(e)) ?? 0) + 1);
  const sorted = [...counts.entries()]
    .map(([l, count]) => ({ label: l, count }))
    .sort((a, b) => b.count - a.count || a.label.localeCompare(b.label));
  if (sorted.length <= top) return sorted;
  const rest = sorted.slice(top).reduce((sum, c) => sum + c.count, 0);
  return [...sorted.slice(0, top), { label: 'others', count: rest }];
}
