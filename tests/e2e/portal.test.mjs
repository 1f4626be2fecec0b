// The Audit Portal in Chromium against a served velmo with the demo shop: authentication off,
// API keys, single sign-on against the fake OpenID Connect provider, the playground against an
// MCP client, markup in audit data staying text, and nothing loaded from other hosts.
// Needs VELMO_BIN, VELMO_TEST_PG_DSN, VELMO_FAKE_OIDC_BIN and Chromium (VELMO_CHROMIUM).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startServe, scratchDatabase, freePort, fixture, skipReason } from './harness.mjs';
import {
  contrastRatios,
  foreignRequests,
  launchBrowser,
  openPage,
  screenshot,
  startProvider,
  unexpectedErrors,
} from './portal_harness.mjs';

const bin = process.env.VELMO_BIN;
const serverDSN = process.env.VELMO_TEST_PG_DSN;
const skip = skipReason() || (!process.env.VELMO_FAKE_OIDC_BIN && 'VELMO_FAKE_OIDC_BIN is not set (run under make test)');
const demoPolicy = path.join(path.dirname(fixture('x')), '..', '..', 'examples', 'demo', 'policy.yaml');
const canary = '<img src=x onerror="window.__xss=1">';

let db;
let browser;
let dir;

before(async () => {
  if (skip) return;
  db = await scratchDatabase(serverDSN, fixture('tools/shop.sql'));
  dir = mkdtempSync(path.join(tmpdir(), 'velmo-portal-'));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  db?.drop();
});

const velmo = (...args) => execFileSync(bin, args, { encoding: 'utf8' });

// A configuration of its own per test (own admin and audit stores), with the demo policy.
function setUp(name, port, auth) {
  const sub = path.join(dir, name);
  execFileSync('mkdir', ['-p', sub]);
  const file = path.join(sub, 'config.yaml');
  writeFileSync(
    file,
    `server: {port: ${port}}
store: {driver: sqlite, path: ${path.join(sub, 'admin.db')}}
connectors:
  - id: shop
    database: {driver: postgres, dsn: "${db.dsn}"}
audit: {sqlite_path: ${path.join(sub, 'audit.db')}}
auth: ${auth}
`,
  );
  velmo('policy', 'apply', '--config', file, '--file', demoPolicy, 'shop');
  return file;
}

async function mcpClient(port, token) {
  const client = new Client({ name: 'portal-e2e', version: '1.0.0' });
  const opts = token ? { requestInit: { headers: { Authorization: `Bearer ${token}` } } } : {};
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp/shop`), opts));
  return client;
}

const screenNav = (page, name) => page.locator('nav.sidebar').getByRole('button', { name, exact: true });
const heading = (page, name) => page.getByRole('heading', { level: 2, name, exact: true });

async function openScreen(page, name) {
  await screenNav(page, name).click();
  await heading(page, name).waitFor();
}

// Replaces the text of a CodeMirror editor as typed input would.
async function setEditor(page, label, text) {
  const editor = page.getByRole('textbox', { name: label, exact: true });
  await editor.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText(text);
}

test('authentication off: every screen shows the demo calls, no token is sent, markup stays text', { skip }, async () => {
  const port = await freePort();
  const config = setUp('off', port, '{enabled: false}');
  const serve = await startServe(bin, config, port);
  const origin = `http://127.0.0.1:${port}`;
  try {
    const client = await mcpClient(port);
    await client.callTool({ name: 'get_customers_by_pk', arguments: { id: 1 } });
    await client.callTool({ name: 'search_customers', arguments: { limit: 5 } });
    await client.callTool({ name: 'get_orders_by_pk', arguments: { id: canary } });
    const mcpAnswer = await client.callTool({ name: 'get_customers_by_pk', arguments: { id: 2 } });
    await client.close();

    const { page, requests, errors } = await openPage(browser);
    const portal = await page.goto(`${origin}/portal/`);
    assert.match(portal.headers()['content-security-policy'], /script-src 'self';/);
    assert.equal(portal.headers()['cache-control'], 'no-cache');
    assert.equal(await page.title(), 'Velmo — Audit Portal');

    // Dashboard: the four counters over the calls made above.
    await heading(page, 'Dashboard').waitFor();
    await page.getByTestId('counter-total').filter({ hasText: '4' }).waitFor();
    // Realtime: a call made while the Dashboard is open shows up without a click.
    const late = await mcpClient(port);
    await late.callTool({ name: 'search_orders', arguments: { limit: 1 } });
    await late.close();
    await page.getByTestId('counter-total').filter({ hasText: '5' }).waitFor({ timeout: 15000 });
    const counter = async (cls) => (await page.getByTestId(`counter-${cls}`).textContent()).trim();
    const counts = { total: await counter('total'), allowed: await counter('allowed') };
    assert.equal(counts.total, '5');
    for (const chart of ['Executions by state', 'Verdict mix', 'Active identities', 'Average latency', 'Tools by volume'])
      await page.getByRole('heading', { name: chart }).waitFor();
    await page.getByText('Updated ').waitFor();
    await screenshot(page, 'dashboard');

    // A counter opens the Audit Log filtered by its verdict.
    await page.getByTestId('counter-allowed').click();
    await heading(page, 'Audit Log').waitFor();
    assert.equal(await page.getByLabel('Verdict').inputValue(), 'allowed');
    assert.equal(await page.locator('table.stream tbody tr').count(), Number(counts.allowed));

    // The canary, searched for and opened in the detail panel, stays text.
    await page.getByRole('button', { name: 'Reset' }).click();
    await page.getByPlaceholder('Search tool, reason, params').fill('onerror');
    await page.locator('table.stream tbody tr').first().click();
    const payload = await page.locator('aside.detail pre.json').textContent();
    assert.ok(payload.includes(JSON.stringify(canary).slice(1, -1)), payload);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await screenshot(page, 'audit-log');

    // Keyboard: a screen button and a row open with Enter.
    await screenNav(page, 'Dashboard').focus();
    await page.keyboard.press('Enter');
    await heading(page, 'Dashboard').waitFor();
    await screenNav(page, 'Audit Log').focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Reset' }).click();
    await page.locator('table.stream tbody tr').first().focus();
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Audit payload' }).waitFor();

    // Playground: prefilled from the schema, invalid JSON disables Run, and a call answers what
    // an MCP client gets.
    await openScreen(page, 'Playground');
    await page.getByLabel('Method').selectOption('get_customers_by_pk');
    await page.getByText('/mcp/shop').first().waitFor();
    const prefill = await page.getByRole('textbox', { name: 'Arguments', exact: true }).textContent();
    assert.match(prefill, /"id": 0/);
    await setEditor(page, 'Arguments', '{"id": ');
    await page.locator('.parse-error').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Run' }).isDisabled(), true);
    await setEditor(page, 'Arguments', '{"id": 2}');
    assert.equal(await page.locator('.parse-error').count(), 0);
    const preview = await page.getByRole('textbox', { name: 'Request preview', exact: true }).textContent();
    assert.match(preview, /"method": "tools\/call"/);
    const answer = page.waitForResponse((r) => r.url().endsWith('/reports/playground/call'));
    await page.getByRole('button', { name: 'Run' }).click();
    const played = await (await answer).json();
    assert.equal(played.is_error, false);
    assert.deepEqual(played.content, mcpAnswer.content);
    await page.locator('.badge.allowed', { hasText: 'Allowed' }).waitFor();
    await screenshot(page, 'playground');

    await openScreen(page, 'MCP Docs');
    await page.getByLabel('Connector').locator('option', { hasText: /^shop \(\d+\)$/ }).waitFor({ state: 'attached' });
    await page.getByPlaceholder('Search methods...').fill('get_customers');
    await page.getByRole('heading', { name: 'Input schema' }).waitFor();
    await page.locator('.tool-name', { hasText: 'get_customers_by_pk' }).waitFor();
    await screenshot(page, 'mcp-docs');

    await openScreen(page, 'Tool Analysis');
    for (const card of ['Host', 'Host RAM', 'velmo process', 'OS disk', 'Audit SQLite'])
      await page.locator('.card h4', { hasText: new RegExp(`^${card}$`) }).waitFor();
    // The uptime is velmo's, shown with velmo's memory, which has no limit to draw a bar against.
    const processCard = page.locator('.card', { has: page.locator('h4', { hasText: /^velmo process$/ }) });
    await processCard.getByText(/^velmo up \d+[sm]$/).waitFor();
    assert.equal(await processCard.getByRole('meter').count(), 0);
    assert.equal(await page.locator('.card', { hasText: /uptime/i }).count(), 0);
    await screenshot(page, 'tool-analysis');

    await openScreen(page, 'Agent Config');
    await page.getByText('Driver based').waitFor();
    await page.getByRole('cell', { name: 'update, delete (soft, sets deleted_at)', exact: true }).waitFor();
    await page.getByRole('cell', { name: 'create' }).waitFor();
    await page.getByText('PostgreSQL').first().waitFor();
    await screenshot(page, 'agent-config');

    // Text reads well against its background.
    const ratios = await contrastRatios(page, ['body', '.muted', '.brand-sub', 'th', 'button.nav', 'dl dt', '.hint']);
    for (const [sel, ratio] of Object.entries(ratios)) assert.ok(ratio >= 4.5, `${sel}: contrast ${ratio.toFixed(2)}`);

    // Narrow screens: the side bar becomes a row of buttons above the content.
    await page.setViewportSize({ width: 420, height: 900 });
    await openScreen(page, 'Dashboard');
    const first = await screenNav(page, 'Dashboard').boundingBox();
    const second = await screenNav(page, 'Audit Log').boundingBox();
    const content = await page.locator('main.content').boundingBox();
    assert.equal(Math.round(first.y), Math.round(second.y), 'screen buttons share a row');
    assert.ok(content.y > first.y + first.height, 'content below the buttons');
    await screenshot(page, 'dashboard-narrow');

    assert.deepEqual(requests.filter((r) => r.headers.authorization), [], 'no Authorization header with auth off');
    assert.deepEqual(foreignRequests(requests, [origin]), []);
    assert.deepEqual(unexpectedErrors(errors), []);

    // The policy is in force: markup that got into the page could not run code of its own.
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.body.append(s);
    });
    assert.equal(await page.evaluate(() => window.__inline), undefined);
    assert.ok(errors.some((e) => e.startsWith('CSP violation of script-src')), errors.join('\n'));
  } finally {
    await serve.stop();
  }
});

test('API keys: a pasted key signs in, a stale one is refused, a 401 returns to sign-in', { skip }, async () => {
  const port = await freePort();
  const config = setUp('keys', port, '{enabled: true}');
  velmo('auth', 'identity', 'create', '--config', config, 'alice');
  const key = velmo('auth', 'apikey', 'create', '--config', config, 'alice').match(/velmo_[0-9a-f]{64}/)[0];
  const serve = await startServe(bin, config, port);
  const origin = `http://127.0.0.1:${port}`;
  try {
    const { page, requests, errors } = await openPage(browser);
    await page.goto(`${origin}/portal/`);
    await page.getByRole('heading', { name: 'Sign in to Velmo' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Log in with SSO' }).count(), 0);
    await screenshot(page, 'sign-in');
    await page.getByLabel('Paste a bearer token').fill(`  ${key}  `);
    await page.getByRole('button', { name: 'Use token' }).click();
    await heading(page, 'Dashboard').waitFor();
    await page.getByText('Updated ').waitFor();
    const reports = requests.filter((r) => new URL(r.url).pathname.startsWith('/reports/'));
    assert.ok(reports.length >= 5);
    for (const r of reports) assert.equal(r.headers.authorization, `Bearer ${key}`, r.url);

    // The key is revoked while the portal is open: the next refresh returns to sign-in.
    const hash = velmo('auth', 'apikey', 'list', '--config', config).match(/\b[0-9a-f]{12}\b/)[0];
    velmo('auth', 'apikey', 'revoke', '--config', config, hash);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByText('Your session expired — please log in again.').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('velmo_token')), null);
    assert.deepEqual(foreignRequests(requests, [origin]), []);
    assert.deepEqual(unexpectedErrors(errors, [401]), []);

    // A stale token in session storage: one request to /reports/summary, then sign-in.
    const stale = await openPage(browser, { storage: { velmo_token: `velmo_${'0'.repeat(64)}` } });
    await stale.page.goto(`${origin}/portal/`);
    await stale.page.getByText('Your session token is no longer valid — please log in again.').waitFor();
    const summaries = stale.requests.filter((r) => new URL(r.url).pathname === '/reports/summary');
    assert.equal(summaries.length, 1);
    assert.equal(stale.requests.filter((r) => new URL(r.url).pathname.startsWith('/reports/')).length, 1);
    assert.equal(await stale.page.evaluate(() => sessionStorage.getItem('velmo_token')), null);
    assert.deepEqual(unexpectedErrors(stale.errors, [401]), []);

    // Without the discovery document the portal opens, and the first 401 sends it to sign-in.
    const blind = await openPage(browser);
    await blind.page.route('**/auth/config', (route) => route.abort());
    await blind.page.goto(`${origin}/portal/`);
    await blind.page.getByText('Your session expired — please log in again.').waitFor();
    assert.ok(blind.requests.some((r) => new URL(r.url).pathname === '/reports/recent'));
    assert.deepEqual(
      unexpectedErrors(blind.errors, [401]).filter((e) => !e.includes('net::ERR_FAILED')),
      [],
    );
  } finally {
    await serve.stop();
  }
});

test('single sign-on: code with PKCE, the ID token as bearer, state mismatch refused, logout', { skip }, async () => {
  const provider = await startProvider(process.env.VELMO_FAKE_OIDC_BIN, [
    '--client-id', 'velmo-portal', '--subject', 'sub-123', '--username', canary,
  ]);
  const port = await freePort();
  const config = setUp(
    'sso',
    port,
    `{enabled: true, oidc: {issuer: "${provider.issuer}", audience: velmo-portal, portal_client_id: velmo-portal, prefer_id_token: true, unknown_subjects: unrestricted}}`,
  );
  const serve = await startServe(bin, config, port);
  const origin = `http://127.0.0.1:${port}`;
  let counts;
  try {
    const { page, requests, errors } = await openPage(browser);
    await page.goto(`${origin}/portal/`);
    await page.getByRole('button', { name: 'Log in with SSO' }).waitFor();
    await screenshot(page, 'sign-in-sso');
    await page.getByRole('button', { name: 'Log in with SSO' }).click();
    await heading(page, 'Dashboard').waitFor();
    await page.getByText('Updated ').waitFor();
    assert.equal(new URL(page.url()).search, '', 'the callback query is removed');
    const authorize = new URL(requests.find((r) => r.url.startsWith(`${provider.issuer}/authorize`)).url);
    assert.equal(authorize.searchParams.get('code_challenge_method'), 'S256');
    assert.equal(authorize.searchParams.get('redirect_uri'), `${origin}/portal/`);
    // The gateway prefers the ID token: a signed JWT, not the provider's opaque access token.
    const bearer = await page.evaluate(() => sessionStorage.getItem('velmo_token'));
    assert.equal(bearer.split('.').length, 3);
    const reports = requests.filter((r) => new URL(r.url).pathname.startsWith('/reports/'));
    for (const r of reports) assert.equal(r.headers.authorization, `Bearer ${bearer}`, r.url);

    // A call under the signed-in identity; its name (markup) shows as text everywhere.
    await openScreen(page, 'Playground');
    await page.getByLabel('Method').selectOption('get_customers_by_pk');
    await setEditor(page, 'Arguments', '{"id": 1}');
    const answer = page.waitForResponse((r) => r.url().endsWith('/reports/playground/call'));
    await page.getByRole('button', { name: 'Run' }).click();
    assert.equal((await answer).status(), 200);
    await openScreen(page, 'Audit Log');
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByRole('cell', { name: canary }).first().waitFor();
    await openScreen(page, 'Dashboard');
    await page.getByLabel('Identity').locator('option', { hasText: canary }).waitFor({ state: 'attached' });
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // Logout goes through the provider's end-session endpoint with the ID token as hint.
    await page.getByRole('button', { name: 'Logout' }).click();
    await page.getByRole('heading', { name: 'Sign in to Velmo' }).waitFor();
    const logout = new URL(requests.find((r) => r.url.startsWith(`${provider.issuer}/logout`)).url);
    assert.equal(logout.searchParams.get('client_id'), 'velmo-portal');
    assert.equal(logout.searchParams.get('id_token_hint'), bearer);
    assert.deepEqual(foreignRequests(requests, [origin, provider.issuer]), []);
    assert.deepEqual(unexpectedErrors(errors), []);

    // The provider comes back with another state than the one stored: refused, no exchange.
    const tampered = await openPage(browser);
    await tampered.page.route(`${provider.issuer}/authorize**`, async (route) => {
      const res = await route.fetch({ maxRedirects: 0 });
      const back = new URL(res.headers().location);
      back.searchParams.set('state', 'forged-state');
      await route.fulfill({ status: 302, headers: { Location: back.toString() } });
    });
    await tampered.page.goto(`${origin}/portal/`);
    await tampered.page.getByRole('button', { name: 'Log in with SSO' }).click();
    await tampered.page
      .getByText('OIDC login failed: state mismatch. This login attempt may have expired — try again.')
      .waitFor();
    assert.equal(await tampered.page.evaluate(() => sessionStorage.getItem('velmo_token')), null);
    assert.equal(tampered.requests.filter((r) => r.url.startsWith(`${provider.issuer}/token`)).length, 0);
    assert.deepEqual(unexpectedErrors(tampered.errors), []);
  } finally {
    await serve.stop();
    counts = await provider.stop();
  }
  assert.deepEqual(counts, { issued: 1, refused: 0 });
});
