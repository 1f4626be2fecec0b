// What the caller may read: /reports/access names the caller and the reports permission of its
// role, and the portal shows (and fetches) only what that permission allows. The server refuses
// everything else anyway; this keeps the portal from asking for it and says why it is missing.

export const kReportsLevels = ['none', 'own', 'all'] as const;
export type ReportsLevel = (typeof kReportsLevels)[number];

export interface Access {
  identity: string; // empty with authentication off
  role: string; // empty for an identity without a role
  reports: ReportsLevel;
}

// The answer of /reports/access, checked: an answer the portal cannot read is an error naming
// what was wrong, never a guess at a level.
export function parseAccess(body: unknown): Access {
  const b = (body ?? {}) as Record<string, unknown>;
  const level = b.reports;
  if (typeof level !== 'string' || !(kReportsLevels as readonly string[]).includes(level))
    throw new Error(`/reports/access: unknown reports permission ${JSON.stringify(level)} (expected none, own or all)`);
  return {
    identity: typeof b.identity === 'string' ? b.identity : '',
    role: typeof b.role === 'string' ? b.role : '',
    reports: level as ReportsLevel,
  };
}

// The reports routes the Shell reads on each refresh, besides /reports/access.
export type ReportRoute = 'recent' | 'config' | 'mcp-docs' | 'runtime' | 'runtime-history';

// "own" reads the caller's own entries and the docs of the tools it may call; the
// configuration and the runtime reports need "all"; "none" reads nothing.
const kRoutes: Record<ReportsLevel, ReportRoute[]> = {
  none: [],
  own: ['recent', 'mcp-docs'],
  all: ['recent', 'config', 'mcp-docs', 'runtime', 'runtime-history'],
};

export function routesFor(level: ReportsLevel): ReportRoute[] {
  return kRoutes[level];
}

export const kScreens = ['Dashboard', 'Audit Log', 'Playground', 'MCP Docs', 'Tool Analysis', 'Agent Config'] as const;
export type Screen = (typeof kScreens)[number];

// The route each screen cannot do without.
const kScreenNeeds: Record<Screen, ReportRoute> = {
  Dashboard: 'recent',
  'Audit Log': 'recent',
  Playground: 'mcp-docs',
  'MCP Docs': 'mcp-docs',
  'Tool Analysis': 'runtime',
  'Agent Config': 'config',
};

export function screensFor(level: ReportsLevel): Screen[] {
  const routes = routesFor(level);
  return kScreens.filter((s) => routes.includes(kScreenNeeds[s]));
}

// "alice (role support)", "alice (no role)", or "" with authentication off.
export function callerText(a: Access): string {
  if (!a.identity) return '';
  return a.role ? `${a.identity} (role ${a.role})` : `${a.identity} (no role)`;
}

// The note above the screens: empty when everything is shown.
export function accessNote(a: Access): string {
  if (a.reports !== 'own') return '';
  return (
    "You see your own calls only: your role's reports permission is own. " +
    'Tool Analysis and Agent Config need the permission all.'
  );
}

// The text of the screen shown instead of all others when the role may read nothing.
export function noAccessText(a: Access): string[] {
  const who = callerText(a) || 'This caller';
  const fix = a.role
    ? `An administrator of this gateway can grant it with \`velmo auth role set-reports ${a.role} own\` ` +
      '(your own calls) or `all` (every call, the configuration and the runtime reports).'
    : 'Ask an administrator of this gateway for a role whose reports permission is own or all.';
  return [
    `Signed in as ${who}. Your role's reports permission is none: it may not read the audit, ` +
      'the tool documentation, the configuration or the runtime reports, nor call tools from the playground.',
    fix,
  ];
}
