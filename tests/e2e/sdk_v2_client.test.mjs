// Drives `velmo serve` with the official MCP TypeScript SDK v2 client: in its 'auto' mode it
// discovers the stateless revision (2026-07-28) and calls tools without a session; in its
// default mode it still speaks 2025-11-25 through initialize. With authentication on, an
// unauthenticated request is pointed at the endpoint's protected-resource metadata.
// Needs VELMO_BIN (the built binary) and VELMO_TEST_PG_DSN (the scratch PostgreSQL server).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { startServe, scratchDatabase, freePort, fixture, skipReason, outputLine } from './harness.mjs';

const bin = process.env.VELMO_BIN;
const serverDSN = process.env.VELMO_TEST_PG_DSN;
const skip = skipReason();

let db;
let dir;

before(async () => {
  if (skip) return;
  db = await scratchDatabase(serverDSN, fixture('tools/shop.sql'));
  dir = mkdtempSync(path.join(tmpdir(), 'velmo-e2e-v2-'));
  writeFileSync(path.join(dir, 'policy.yaml'), 'tables:\n  customers: {expose: true, mask_columns: [ssn]}\n');
});

after(() => db?.drop());

function writeConfig(port, authEnabled) {
  const file = path.join(dir, `config-${port}.yaml`);
  writeFileSync(file, `server: {port: ${port}}
store: {driver: sqlite, path: ${path.join(dir, 'admin.db')}}
connectors:
  - id: shop
    database: {driver: postgres, dsn: "${db.dsn}"}
audit: {sqlite_path: ${path.join(dir, 'audit.db')}}
auth: {enabled: ${authEnabled}}
`);
  return file;
}

function velmo(...args) {
  return execFileSync(bin, args, { encoding: 'utf8' });
}

async function connect(port, mode, token) {
  const client = new Client({ name: `velmo-e2e-${mode}`, version: '2.0.0' }, { versionNegotiation: { mode } });
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp/shop`), { requestInit: { headers } }));
  return client;
}

const payload = (result) => JSON.parse(result.content[0].text);

test('the v2 client negotiates the stateless revision in auto mode and the session revision by default', { skip }, async () => {
  const port = await freePort();
  const config = writeConfig(port, false);
  velmo('policy', 'apply', '--config', config, '--file', path.join(dir, 'policy.yaml'), 'shop');
  const serve = await startServe(bin, config, port);
  try {
    const cases = [
      { mode: 'auto', era: 'modern', version: '2026-07-28' },
      { mode: 'legacy', era: 'legacy', version: '2025-11-25' },
    ];
    for (const c of cases) {
      const client = await connect(port, c.mode);
      assert.equal(client.getProtocolEra(), c.era, c.mode);
      assert.equal(client.getNegotiatedProtocolVersion(), c.version, c.mode);
      const { tools } = await client.listTools();
      assert.ok(tools.some((t) => t.name === 'get_customers_by_pk'), c.mode);
      const byKey = await client.callTool({ name: 'get_customers_by_pk', arguments: { id: 1 } });
      assert.equal(byKey.isError, false, c.mode);
      assert.equal(payload(byKey).rows[0].email, 'ada@example.com', c.mode);
      await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), /Unknown tool/, c.mode);
      await client.close();

      // The client names itself per request in the stateless revision; the audit entry keeps it.
      const line = await outputLine(serve, `"client_name":"velmo-e2e-${c.mode}"`);
      assert.ok(line, `audit line naming the ${c.mode} client`);
      assert.equal(JSON.parse(line).tool, 'get_customers_by_pk');
    }
  } finally {
    await serve.stop();
  }
});

test('with authentication on, the stateless revision needs the token and a 401 names the metadata document', { skip }, async () => {
  const port = await freePort();
  const config = writeConfig(port, true);
  velmo('policy', 'apply', '--config', config, '--file', path.join(dir, 'policy.yaml'), 'shop');
  velmo('auth', 'identity', 'create', '--config', config, 'carol');
  const token = velmo('auth', 'apikey', 'create', '--config', config, 'carol').match(/velmo_[0-9a-f]{64}/)[0];
  const serve = await startServe(bin, config, port);
  try {
    const res = await fetch(`http://127.0.0.1:${port}/mcp/shop`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'MCP-Protocol-Version': '2026-07-28', 'Mcp-Method': 'server/discover' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'server/discover', params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} } } }),
    });
    assert.equal(res.status, 401);
    const challenge = res.headers.get('www-authenticate');
    const where = challenge.match(/^Bearer resource_metadata="([^"]+)"$/)[1];
    assert.equal(where, `http://127.0.0.1:${port}/.well-known/oauth-protected-resource/mcp/shop`);
    const doc = await (await fetch(where)).json();
    assert.equal(doc.resource, `http://127.0.0.1:${port}/mcp/shop`);

    await assert.rejects(connect(port, 'auto'));
    const client = await connect(port, 'auto', token);
    assert.equal(client.getProtocolEra(), 'modern');
    const result = await client.callTool({ name: 'get_customers_by_pk', arguments: { id: 2 } });
    assert.equal(payload(result).rows[0].email, 'bob@example.com');
    await client.close();
    const line = await outputLine(serve, '"client_name":"velmo-e2e-auto"');
    assert.equal(JSON.parse(line).identity, 'carol');
  } finally {
    await serve.stop();
  }
});
