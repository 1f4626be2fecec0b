// Drives `velmo serve` with the official MCP TypeScript SDK client over streamable HTTP:
// tools are listed and every tool kind is called, with authentication off and with an API key.
// Needs VELMO_BIN (the built binary) and VELMO_TEST_PG_DSN (the scratch PostgreSQL server).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startServe, scratchDatabase, freePort, fixture, skipReason, outputLine } from './harness.mjs';

const bin = process.env.VELMO_BIN;
const serverDSN = process.env.VELMO_TEST_PG_DSN;
const skip = skipReason();

const policy = `
default_max_rows: 50
tables:
  customers:
    expose: true
    mask_columns: [ssn]
    mutations:
      create: {enabled: true, allowed_columns: [email, name], required_columns: [email]}
  orders:
    expose: true
    mutations:
      update: {enabled: true, allowed_columns: [status]}
      delete: {enabled: true, soft_delete_column: deleted_at}
procedures:
  bump_status: {expose: true, params: [p_id, p_status]}
`;

let db;
let dir;

before(async () => {
  if (skip) return;
  db = await scratchDatabase(serverDSN, fixture('tools/shop.sql'));
  dir = mkdtempSync(path.join(tmpdir(), 'velmo-e2e-'));
  writeFileSync(path.join(dir, 'policy.yaml'), policy);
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

async function connect(port, token) {
  const client = new Client({ name: 'velmo-e2e', version: '1.2.3' });
  const opts = token ? { requestInit: { headers: { Authorization: `Bearer ${token}` } } } : {};
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp/shop`), opts));
  return client;
}

const payload = (result) => JSON.parse(result.content[0].text);

test('every tool kind through the SDK client, authentication off', { skip }, async () => {
  const port = await freePort();
  const config = writeConfig(port, false);
  velmo('policy', 'apply', '--config', config, '--file', path.join(dir, 'policy.yaml'), 'shop');
  const serve = await startServe(bin, config, port);
  try {
    const client = await connect(port);
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [
      'search_customers', 'aggregate_customers', 'get_customers_by_pk', 'create_customers',
      'search_orders', 'aggregate_orders', 'get_orders_by_pk', 'update_orders_by_pk', 'soft_delete_orders_by_pk',
      'call_bump_status', 'schema_overview',
    ]);

    const search = await client.callTool({ name: 'search_customers', arguments: { order_by: [{ column: 'id' }], limit: 2 } });
    assert.equal(search.isError, false);
    assert.deepEqual(search.structuredContent, {
      rows: [{ email: 'ada@example.com', id: 1, name: 'Ada' }, { email: 'bob@example.com', id: 2, name: 'Bob' }],
      row_count: 2, truncated: true,
    });
    const agg = await client.callTool({ name: 'aggregate_orders', arguments: { function: 'sum', column: 'amount' } });
    assert.deepEqual(payload(agg).rows, [{ value: 116.74 }]);
    const byKey = await client.callTool({ name: 'get_orders_by_pk', arguments: { id: 2 } });
    assert.equal(payload(byKey).rows[0].status, 'paid');

    const created = await client.callTool({ name: 'create_customers', arguments: { email: 'eve@example.com' } });
    assert.equal(payload(created).affected_rows, 1);
    const updated = await client.callTool({ name: 'update_orders_by_pk', arguments: { pk: { id: 1 }, values: { status: 'shipped' } } });
    assert.equal(payload(updated).rows[0].status, 'shipped');
    const deleted = await client.callTool({ name: 'soft_delete_orders_by_pk', arguments: { id: 4 } });
    assert.equal(payload(deleted).affected_rows, 1);
    const proc = await client.callTool({ name: 'call_bump_status', arguments: { p_id: 3, p_status: 'refunded' } });
    assert.equal(proc.isError, false);
    assert.equal(db.query('SELECT status FROM orders WHERE id = 3'), 'refunded');

    const refused = await client.callTool({ name: 'search_customers', arguments: { filters: [{ column: 'ssn', op: 'eq', value: 'x' }] } });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, 'column "ssn" is restricted by policy');
    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), /Unknown tool/);

    const overview = await client.callTool({ name: 'schema_overview', arguments: {} });
    assert.deepEqual(payload(overview).relations.map((r) => r.name), ['customers', 'orders']);
    await client.close();

    // The audit trail names the SDK client from its initialize request.
    const line = await outputLine(serve, '"tool":"search_customers"');
    assert.ok(line, 'audit line for search_customers');
    assert.equal(JSON.parse(line).client_name, 'velmo-e2e');
  } finally {
    await serve.stop();
  }
});

test('API keys: a wrong or missing token is refused, a valid one names the caller', { skip }, async () => {
  const port = await freePort();
  const config = writeConfig(port, true);
  velmo('policy', 'apply', '--config', config, '--file', path.join(dir, 'policy.yaml'), 'shop');
  velmo('auth', 'identity', 'create', '--config', config, 'alice');
  const created = velmo('auth', 'apikey', 'create', '--config', config, 'alice');
  const token = created.match(/velmo_[0-9a-f]{64}/)[0];
  const serve = await startServe(bin, config, port);
  try {
    for (const auth of [undefined, 'Bearer velmo_' + '0'.repeat(64)]) {
      const res = await fetch(`http://127.0.0.1:${port}/mcp/shop`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...(auth ? { Authorization: auth } : {}) },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'x', version: '1' } } }),
      });
      assert.equal(res.status, 401);
    }
    await assert.rejects(connect(port, 'velmo_' + 'f'.repeat(64)));

    const client = await connect(port, token);
    const result = await client.callTool({ name: 'get_customers_by_pk', arguments: { id: 1 } });
    assert.equal(payload(result).rows[0].email, 'ada@example.com');
    await client.close();
    const line = await outputLine(serve, '"tool":"get_customers_by_pk"');
    assert.equal(JSON.parse(line).identity, 'alice');
    assert.ok(!serve.stderr().includes(token), 'the token never reaches the log');
  } finally {
    await serve.stop();
  }
});
