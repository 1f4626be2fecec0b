// `velmo serve` reload and shutdown: SIGHUP picks up a new policy, a failed reload keeps the
// running tools, and SIGTERM lets a running request finish before the process exits 0.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startServe, scratchDatabase, freePort, fixture, skipReason } from './harness.mjs';

const bin = process.env.VELMO_BIN;
const serverDSN = process.env.VELMO_TEST_PG_DSN;
const skip = skipReason();

let db;
let dir;

before(async () => {
  if (skip) return;
  db = await scratchDatabase(serverDSN, fixture('tools/shop.sql'));
  dir = mkdtempSync(path.join(tmpdir(), 'velmo-life-'));
});
after(() => db?.drop());

function setup(port) {
  const config = path.join(dir, `config-${port}.yaml`);
  writeFileSync(config, `server: {port: ${port}}
store: {driver: sqlite, path: ${path.join(dir, `admin-${port}.db`)}}
connectors:
  - id: shop
    database: {driver: postgres, dsn: "${db.dsn}"}
`);
  return config;
}

function applyPolicy(config, yaml) {
  const file = path.join(dir, 'policy.yaml');
  writeFileSync(file, yaml);
  execFileSync(bin, ['policy', 'apply', '--config', config, '--file', file, 'shop'], { encoding: 'utf8' });
}

async function toolNames(port) {
  const client = new Client({ name: 'life', version: '1' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp/shop`)));
  const { tools } = await client.listTools();
  await client.close();
  return tools.map((t) => t.name);
}

async function waitFor(check, what) {
  const deadline = Date.now() + 20000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('SIGHUP reloads policies; a failed reload keeps the running tools', { skip }, async () => {
  const port = await freePort();
  const config = setup(port);
  const serve = await startServe(bin, config, port);
  try {
    assert.match(serve.stderr(), /WARN connector has no policy set yet in the admin store .* id=shop/);
    assert.deepEqual(await toolNames(port), ['schema_overview']);

    applyPolicy(config, 'tables:\n  notes: {expose: true}\n');
    serve.signal('SIGHUP');
    await waitFor(() => serve.stderr().includes('reload complete'), 'reload complete');
    assert.deepEqual(await toolNames(port), ['search_notes', 'aggregate_notes', 'schema_overview']);

    // The stored policy no longer matches the database: the reload fails and the tools stay.
    db.query('DROP TABLE notes');
    serve.signal('SIGHUP');
    await waitFor(() => serve.stderr().includes('reload failed, keeping previous state'), 'reload failure');
    assert.match(serve.stderr(), /policy for connector \\"shop\\" does not match the database schema/);
    assert.deepEqual(await toolNames(port), ['search_notes', 'aggregate_notes', 'schema_overview']);
  } finally {
    await serve.stop();
  }
});

test('SIGTERM lets a running request finish, then exits 0', { skip }, async () => {
  const port = await freePort();
  const config = setup(port);
  db.query('CREATE OR REPLACE VIEW slow_one AS SELECT 1 AS id, pg_sleep(1.5)::text AS nap');
  applyPolicy(config, 'query_timeout: 10s\ntables:\n  slow_one: {expose: true}\n');
  const serve = await startServe(bin, config, port);
  const client = new Client({ name: 'life', version: '1' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp/shop`)));
  const running = client.callTool({ name: 'search_slow_one', arguments: {} });
  await new Promise((r) => setTimeout(r, 400));
  serve.signal('SIGTERM');
  const result = await running;
  assert.equal(result.isError, false);
  assert.equal(JSON.parse(result.content[0].text).row_count, 1);
  const { code } = await serve.exited;
  assert.equal(code, 0);
});
