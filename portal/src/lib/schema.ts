// Tool input schemas: the Playground's prefilled arguments and the MCP Docs argument table.

export type JSONSchema = {
  type?: string | string[];
  properties?: Record<string, JSONSchema>;
  required?: string[];
  default?: unknown;
  enum?: unknown[];
  description?: string;
  [key: string]: unknown;
};

function schemaType(s: JSONSchema): string | undefined {
  if (Array.isArray(s.type)) return s.type.find((t) => t !== 'null') ?? s.type[0];
  return s.type;
}

// A value for one schema: its default, else its first enum value, else an empty value of its
// type (objects filled property by property). Depth guards against self-referencing schemas.
export function prefillValue(s: JSONSchema | undefined, depth = 0): unknown {
  if (!s || typeof s !== 'object') return null;
  if ('default' in s) return s.default;
  if (Array.isArray(s.enum) && s.enum.length > 0) return s.enum[0];
  const type = schemaType(s) ?? (s.properties ? 'object' : undefined);
  switch (type) {
    case 'object': {
      const out: Record<string, unknown> = {};
      if (depth < 16) {
        for (const [name, prop] of Object.entries(s.properties ?? {})) out[name] = prefillValue(prop, depth + 1);
      }
      return out;
    }
    case 'array':
      return [];
    case 'number':
    case 'integer':
      return 0;
    case 'boolean':
      return false;
    case 'string':
      return '';
    default:
      return null;
  }
}

// The arguments text the Playground starts from: "{}" for a tool without properties.
export function prefillArguments(schema: JSONSchema | undefined): string {
  const value = prefillValue(schema ?? { type: 'object' });
  const args = value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
  return JSON.stringify(args, null, 2);
}

export interface ArgumentRow {
  name: string;
  required: boolean;
  type: string;
  description: string;
}

export function argumentRows(schema: JSONSchema | undefined): ArgumentRow[] {
  const required = new Set(schema?.required ?? []);
  return Object.entries(schema?.properties ?? {}).map(([name, prop]) => ({
    name,
    required: required.has(name),
    type: (Array.isArray(prop?.type) ? prop.type.join(' | ') : prop?.type) || 'any',
    description: prop?.description || '—',
  }));
}

// The parse error of a JSON text, or null when it parses.
export function jsonError(text: string): string | null {
  try {
    JSON.parse(text);
    return null;
  } catch (err) {
    return err instanceof Error ? err.message : String(err);
  }
}
