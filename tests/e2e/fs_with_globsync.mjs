import fs from 'node:fs';
import path from 'node:path';

export * from 'node:fs';
export default fs;

// Supports "**/<name>" and plain relative names, which is all the conformance package asks for.
export function globSync(pattern, options = {}) {
  const cwd = options.cwd ?? process.cwd();
  const name = pattern.startsWith('**/') ? pattern.slice(3) : pattern;
  const out = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name === name || path.relative(cwd, full) === name) out.push(path.relative(cwd, full));
    }
  };
  if (fs.existsSync(cwd)) walk(cwd);
  return out;
}
