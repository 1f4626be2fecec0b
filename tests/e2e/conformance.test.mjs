// Runs the MCP conformance suite's server scenarios that apply to a tools-only server against
// `velmo serve` (authentication off: the suite sends no Authorization header).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServe, scratchDatabase, freePort, fixture, skipReason } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.env.VELMO_BIN;
const serverDSN = process.env.VELMO_TEST_PG_DSN;
const skip = skipReason();

// Scenarios for features a tools-only server does not offer (resources, prompts, logging,
// completion, sampling, elicitation, server-sent streams) and tool scenarios that expect the
// suite's own test tools are listed as not applicable in the README.
export const scenarios = ['server-initialize', 'ping', 'tools-list', 'dns-rebinding-protection'];

let db;
let serve;
let url;

before(async () => {
  if (skip) return;
  db = await scratchDatabase(serverDSN, fixture('tools/shop.sql'));
  const dir = mkdtempSync(path.join(tmpdir(), 'velmo-conf-'));
  const port = await freePort();
  const config = path.join(dir, 'config.yaml');
  writeFileSync(config, `server: {port: ${port}}
store: {driver: sqlite, path: ${path.join(dir, 'admin.db')}}
connectors:
  - id: shop
    database: {driver: postgres, dsn: "${db.dsn}"}
`);
  serve = await startServe(bin, config, port);
  url = `http://localhost:${port}/mcp/shop`;
});

after(async () => {
  await serve?.stop();
  db?.drop();
});

for (const scenario of scenarios) {
  test(`conformance scenario ${scenario}`, { skip }, () => {
    const run = spawnSync(process.execPath, [
      '--import', path.join(here, 'globsync_shim.mjs'),
      path.join(here, 'node_modules/@modelcontextprotocol/conformance/dist/index.js'),
      'server', '--url', url, '--scenario', scenario,
    ], { encoding: 'utf8', cwd: here, timeout: 120000 });
    assert.equal(run.status, 0, `${scenario} failed:\n${run.stdout}\n${run.stderr}`);
  });
}
