import { describe, expect, it } from 'vitest';
import { agentMemory, driverLabel, keyHolders, policyScope, resourceTrend, usageLevel, verbsText, writesText, type ConfigSummary, type RuntimeReport } from './reports';

describe('Agent Config texts', () => {
  it.each([
    [{ expose: true }, 'read-only'],
    [{ expose: true, mutations: { create: { enabled: true } } }, 'create'],
    // Deletes are soft whatever the summary carries: never "hard", even with no mode stored.
    [{ expose: true, mutations: { update: { enabled: true }, delete: { enabled: true } } }, 'update, delete (soft)'],
    [
      { expose: true, mutations: { delete: { enabled: true, mode: 'soft', soft_delete_column: 'deleted_at' } } },
      'delete (soft, sets deleted_at)',
    ],
  ])('writes of %j', (table, want) => {
    expect(writesText(table)).toBe(want);
  });

  it.each([
    [{ create: false, update: false, delete: false }, 'read only'],
    [{ create: true, update: false, delete: true }, 'create+delete'],
  ])('verbs %j', (p, want) => expect(verbsText(p)).toBe(want));

  it.each([
    ['postgres', 'PostgreSQL'],
    ['mysql', 'MySQL'],
    ['sqlserver', 'SQL Server'],
    ['oracle', 'oracle'],
    [undefined, '—'],
  ])('driver %s', (driver, want) => expect(driverLabel(driver)).toBe(want));

  it('counts exposed and writable tables over every connector, and key holders once each', () => {
    const cfg: ConfigSummary = {
      connectors: [
        { id: 'a', path: '/mcp/a', policy: { tables: { t1: { expose: true }, t2: { expose: false, mutations: { create: { enabled: true } } } } } },
        { id: 'b', path: '/mcp/b', policy: { tables: { t3: { expose: true, mutations: { update: { enabled: true } } } } } },
        { id: 'c', path: '/mcp/c' },
      ],
      auth: { enabled: true, api_keys: [{ identity: 'alice' }, { identity: 'alice' }, { identity: 'bot' }] },
    };
    expect(policyScope(cfg)).toEqual({ exposed: 2, writable: 1 });
    expect(keyHolders(cfg)).toEqual([
      { identity: 'alice', keys: 2 },
      { identity: 'bot', keys: 1 },
    ]);
  });
});

describe('usageLevel', () => {
  it.each([
    [75, 100, 'ok'],
    [76, 100, 'warn'],
    [90, 100, 'warn'],
    [91, 100, 'crit'],
    [5, 0, 'ok'],
  ])('%d of %d', (used, total, want) => expect(usageLevel(used, total)).toBe(want));
});

describe('agentMemory', () => {
  const report = (process_memory: RuntimeReport['process_memory']): RuntimeReport => ({
    timestamp: '', uptime_sec: 0, process: { pid: 1 }, host: {}, process_memory,
  });
  it.each([
    ['the live heap when known', { heap_in_use_bytes: 5, resident_bytes: 9 }, { bytes: 5, kind: 'live heap' }],
    ['the resident size when the allocator reports no heap', { heap_in_use_bytes: 0, resident_bytes: 9 }, { bytes: 9, kind: 'resident' }],
    ['nothing when neither is known', {}, null],
    ['nothing without the part', undefined, null],
  ])('%s', (_n, mem, want) => expect(agentMemory(report(mem))).toEqual(want));
});

describe('resourceTrend', () => {
  it('derives host used memory from available when used is left out', () => {
    const gb = 1024 ** 3;
    const r = (mem: RuntimeReport['host']['memory']): RuntimeReport => ({
      timestamp: '2026-03-14T10:00:00Z',
      uptime_sec: 1,
      process: { pid: 1 },
      host: { memory: mem },
      process_memory: { heap_in_use_bytes: 3 * 1024 ** 2 },
      working_disk: { path: '/', total_bytes: 200, free_bytes: 50, used_bytes: 150 },
    });
    const [full, noAvail] = resourceTrend([r({ total_bytes: 8 * gb, available_bytes: 2 * gb, used_bytes: 6 * gb }), r({ total_bytes: 8 * gb })]);
    expect(full).toMatchObject({ hostUsedGB: 6, hostAvailableGB: 2, agentMB: 3, diskUsedPercent: 75, auditMB: null });
    expect(noAvail).toMatchObject({ hostUsedGB: null, hostAvailableGB: null });
  });
});
