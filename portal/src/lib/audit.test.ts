import { describe, expect, it } from 'vitest';
import {
  applyActivityFilter,
  applyDashboardFilter,
  connectorLabel,
  countByVerdict,
  identityLabel,
  kNoActivityFilter,
  perMinute,
  topCounts,
  type AuditEntry,
} from './audit';

const entries: AuditEntry[] = [
  { timestamp: '2026-03-14T10:00:05Z', connector_id: 'shop', tool: 'search_orders', identity: 'alice', verdict: 'allowed', duration_ms: 10, params: { status: 'paid' } },
  { timestamp: '2026-03-14T10:00:40Z', connector_id: 'shop', tool: 'get_orders_by_pk', identity: 'bob', verdict: 'blocked', blocked_reason: 'table not exposed', duration_ms: 2 },
  { timestamp: '2026-03-14T10:01:10Z', tool: 'search_customers', verdict: 'error', message: 'query timed out', duration_ms: 30, client_name: 'Claude', client_version: '1.2.3' },
  { timestamp: '2026-03-14T10:01:20Z', connector_id: '', identity: '', tool: 'search_customers', verdict: 'allowed', duration_ms: 20, table: 'customers' },
  { timestamp: '2026-03-14T10:02:00Z', connector_id: 'crm', tool: 'create_customers', identity: 'Alice.Admin', verdict: 'pending' },
];

describe('labels', () => {
  it('shows missing or empty connectors as default and identities as anonymous', () => {
    expect(entries.map(connectorLabel)).toEqual(['shop', 'shop', 'default', 'default', 'crm']);
    expect(entries.map(identityLabel)).toEqual(['alice', 'bob', 'anonymous', 'anonymous', 'Alice.Admin']);
  });
});

describe('countByVerdict', () => {
  it('counts each verdict and every entry in the total', () => {
    expect(countByVerdict(entries)).toEqual({ total: 5, allowed: 2, blocked: 1, error: 1 });
    expect(countByVerdict([])).toEqual({ total: 0, allowed: 0, blocked: 0, error: 0 });
  });
});

describe('filters', () => {
  const tools = (list: AuditEntry[]) => list.map((e) => e.tool);
  it.each([
    ['anonymous picks entries without identity', { connector: '', identity: 'anonymous' }, ['search_customers', 'search_customers']],
    ['default picks entries without connector', { connector: 'default', identity: '' }, ['search_customers', 'search_customers']],
    ['both must match', { connector: 'shop', identity: 'bob' }, ['get_orders_by_pk']],
  ])('dashboard: %s', (_n, f, want) => {
    expect(tools(applyDashboardFilter(entries, f))).toEqual(want);
  });

  it.each([
    ['search is case-insensitive over the reason', { search: 'NOT EXPOSED' }, ['get_orders_by_pk']],
    ['search looks into params as JSON', { search: '"status":"paid"' }, ['search_orders']],
    ['search finds the client version', { search: '1.2.3' }, ['search_customers']],
    ['search finds anonymous callers', { search: 'anonym' }, ['search_customers', 'search_customers']],
    ['search finds the default connector', { search: 'default' }, ['search_customers', 'search_customers']],
    ['search does not look at the message', { search: 'timed out' }, []],
    ['verdict matches exactly', { verdict: 'allowed' }, ['search_orders', 'search_customers']],
    ['tool matches as a substring', { tool: 'CUSTOMERS' }, ['search_customers', 'search_customers', 'create_customers']],
    ['identity matches as a substring, case-insensitive', { identity: 'alice' }, ['search_orders', 'create_customers']],
  ])('activity: %s', (_n, part, want) => {
    expect(tools(applyActivityFilter(entries, { ...kNoActivityFilter, ...part }))).toEqual(want);
  });
});

describe('perMinute', () => {
  it('buckets by minute with verdict counts and latency sums, oldest first', () => {
    const got = perMinute([...entries, { timestamp: 'garbage', verdict: 'allowed' }]);
    expect(got.map((b) => [new Date(b.minute).toISOString(), b.allowed, b.blocked, b.error, b.latencySum, b.calls])).toEqual([
      ['2026-03-14T10:00:00.000Z', 1, 1, 0, 12, 2],
      ['2026-03-14T10:01:00.000Z', 1, 0, 1, 50, 2],
      ['2026-03-14T10:02:00.000Z', 0, 0, 0, 0, 1],
    ]);
  });


  it.each([
    ['fills the minutes between the bounds', { fromMs: Date.parse('2026-03-14T09:58:30Z'), toMs: Date.parse('2026-03-14T10:03:10Z') }, 6],
    ['leaves a range of more than a day to the minutes with calls', { fromMs: 0, toMs: Date.parse('2026-03-14T10:03:10Z') }, 3],
    ['leaves open bounds to the minutes with calls', { fromMs: -Infinity, toMs: Infinity }, 3],
  ])('%s', (_n, bounds, want) => {
    const got = perMinute(entries, bounds);
    expect(got).toHaveLength(want);
    expect(got.reduce((n, b) => n + b.calls, 0)).toBe(5);
    expect(got.map((b) => b.minute)).toEqual([...got.map((b) => b.minute)].sort((a, b) => a - b));
  });
});

describe('topCounts', () => {
  it('keeps the largest and sums the rest as others', () => {
    const many: AuditEntry[] = ['a', 'a', 'a', 'b', 'b', 'c', 'd', ''].map((identity) => ({ identity }));
    expect(topCounts(many, identityLabel, 2)).toEqual([
      { label: 'a', count: 3 },
      { label: 'b', count: 2 },
      { label: 'others', count: 3 },
    ]);
    expect(topCounts(many, identityLabel, 8)).toHaveLength(5);
  });
});
