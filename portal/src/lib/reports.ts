// The documents of the reports API that the screens read, and the small derivations the
// Agent Config and Tool Analysis screens make from them.
import type { JSONSchema } from './schema';

export interface ToolDoc {
  name: string;
  description: string;
  input_schema?: JSONSchema;
}
export interface DocsConnector {
  id: string;
  path: string;
  tools: ToolDoc[];
}
export interface McpDocs {
  connectors: DocsConnector[];
}

export interface PlaygroundResponse {
  connector_id: string;
  path: string;
  tool: string;
  is_error: boolean;
  content: unknown[];
  structured_content?: unknown;
}

export interface TableSummary {
  expose: boolean;
  mask_columns?: string[];
  max_rows?: number;
  mutations?: {
    create?: { enabled: boolean };
    update?: { enabled: boolean };
    delete?: { enabled: boolean; mode?: string; soft_delete_column?: string };
  };
}
export interface PolicySummary {
  default_max_rows?: number;
  query_timeout?: string;
  tables: Record<string, TableSummary>;
}
export interface ConnectorSummary {
  id: string;
  path: string;
  database?: { driver?: string };
  policy?: PolicySummary;
}
export interface ConnectorIdentitySummary {
  allowed_tables?: string[];
  allowed_procedures?: string[];
  read_only?: boolean;
  table_permissions?: Record<string, { create: boolean; update: boolean; delete: boolean }>;
}
export interface ConfigSummary {
  server?: { port?: number };
  connectors: ConnectorSummary[];
  auth?: {
    enabled: boolean;
    oidc?: { issuer: string; audience: string; portal_login_available: boolean };
    api_keys?: { identity: string }[];
    identities?: Record<string, { connectors?: Record<string, ConnectorIdentitySummary> }>;
  };
  audit?: {
    sqlite_enabled?: boolean;
    shipper_configured?: boolean;
    shipper_has_headers?: boolean;
    shipper_has_oauth2?: boolean;
    log_file_configured?: boolean;
    log_file_path?: string;
  };
}

export interface DiskUsage {
  path: string;
  total_bytes: number;
  free_bytes: number;
  used_bytes: number;
}
export interface RuntimeReport {
  timestamp: string;
  uptime_sec: number;
  process: { pid: number; executable?: string; working_dir?: string };
  host: {
    hostname?: string;
    os?: string;
    arch?: string;
    cpus?: number;
    threads?: number;
    memory?: { total_bytes: number; available_bytes?: number; used_bytes?: number };
  };
  process_memory?: { resident_bytes?: number; heap_in_use_bytes?: number };
  working_disk?: DiskUsage;
  audit_store?: { path: string; size_bytes: number; disk?: DiskUsage };
}

const kDriverNames: Record<string, string> = {
  postgres: 'PostgreSQL',
  postgresql: 'PostgreSQL',
  mysql: 'MySQL',
  mariadb: 'MySQL',
  sqlserver: 'SQL Server',
  mssql: 'SQL Server',
};

export function driverLabel(driver: string | undefined): string {
  if (!driver) return '—';
  return kDriverNames[driver.toLowerCase()] ?? driver;
}

// The Writes column: the enabled verbs, or "read-only". A delete only ever marks rows through
// the policy's soft_delete_column (no row is removed), so it reads "delete (soft)", naming the
// column when the summary carries it.
export function writesText(t: TableSummary): string {
  const m = t.mutations;
  const verbs: string[] = [];
  if (m?.create?.enabled) verbs.push('create');
  if (m?.update?.enabled) verbs.push('update');
  if (m?.delete?.enabled) {
    const column = m.delete.soft_delete_column;
    verbs.push(column ? `delete (soft, sets ${column})` : 'delete (soft)');
  }
  return verbs.length ? verbs.join(', ') : 'read-only';
}

export function hasWrites(t: TableSummary): boolean {
  return writesText(t) !== 'read-only';
}

// Exposed tables and those among them with write tools, over every connector.
export function policyScope(cfg: ConfigSummary): { exposed: number; writable: number } {
  let exposed = 0;
  let writable = 0;
  for (const c of cfg.connectors) {
    for (const t of Object.values(c.policy?.tables ?? {})) {
      if (!t.expose) continue;
      exposed++;
      if (hasWrites(t)) writable++;
    }
  }
  return { exposed, writable };
}

// A table permission: "+"-joined verbs, or "read only".
export function verbsText(p: { create: boolean; update: boolean; delete: boolean }): string {
  const verbs = (['create', 'update', 'delete'] as const).filter((v) => p[v]);
  return verbs.length ? verbs.join('+') : 'read only';
}

// Key holders by identity: each identity once, with how many active keys it holds.
export function keyHolders(cfg: ConfigSummary): { identity: string; keys: number }[] {
  const counts = new Map<string, number>();
  for (const k of cfg.auth?.api_keys ?? []) counts.set(k.identity, (counts.get(k.identity) ?? 0) + 1);
  return [...counts.entries()].map(([identity, keys]) => ({ identity, keys }));
}

// Bar colour class of a used/total share: amber above 75%, red above 90%.
export function usageLevel(used: number, total: number): 'ok' | 'warn' | 'crit' {
  const share = total > 0 ? used / total : 0;
  if (share > 0.9) return 'crit';
  if (share > 0.75) return 'warn';
  return 'ok';
}

// The agent's own memory: its live heap where the allocator reports one, else its resident size.
export function agentMemory(r: RuntimeReport | null | undefined): { bytes: number; kind: string } | null {
  const m = r?.process_memory;
  if (!m) return null;
  if (m.heap_in_use_bytes) return { bytes: m.heap_in_use_bytes, kind: 'live heap' };
  if (m.resident_bytes) return { bytes: m.resident_bytes, kind: 'resident' };
  return null;
}

const kGB = 1024 ** 3;
const kMB = 1024 ** 2;

// The two trend series of Tool Analysis, one point per stored report.
export function resourceTrend(history: RuntimeReport[]) {
  return history.map((r) => {
    const mem = r.host.memory;
    const used = mem?.used_bytes ?? (mem?.available_bytes != null ? mem.total_bytes - mem.available_bytes : undefined);
    const disk = r.working_disk;
    return {
      time: Date.parse(r.timestamp),
      hostUsedGB: used != null ? used / kGB : null,
      hostAvailableGB: mem?.available_bytes != null ? mem.available_bytes / kGB : null,
      agentMB: agentMemory(r) ? agentMemory(r)!.bytes / kMB : null,
      diskUsedPercent: disk && disk.total_bytes > 0 ? (disk.used_bytes / disk.total_bytes) * 100 : null,
      auditMB: r.audit_store ? r.audit_store.size_bytes / kMB : null,
    };
  });
}
