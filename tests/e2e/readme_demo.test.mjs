// The README's demo and API-key steps, run as written: its shell blocks are taken from the
// README itself and run from the repository's top directory, with `make run ...` standing for
// scripts/demo.sh on the binary under test (no Release build), and the demo's port, data
// directory and the client script's file name moved out of the way of a developer's own demo.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, skipReason } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..', '..');
const skip = skipReason();

// The ```sh blocks of the README's demo section, each as its text.
function demoBlocks() {
  const readme = readFileSync(path.join(root, 'README.md'), 'utf8');
  const start = readme.indexOf('## The demo (`make run`)');
  assert.notEqual(start, -1, 'the README has no demo section');
  const end = readme.indexOf('\n## ', start + 1);
  const section = readme.slice(start, end);
  return [...section.matchAll(/```sh\n([\s\S]*?)```/g)].map((m) => m[1]);
}

function blockStarting(blocks, first) {
  const b = blocks.find((text) => text.startsWith(first));
  assert.ok(b, `the README's demo section has no block starting with ${JSON.stringify(first)}`);
  return b;
}

class Demo {
  constructor(bin, port, dir, script) {
    Object.assign(this, { bin, port, dir, script });
  }

  // The README's text with this run's binary, port, data directory and script file.
  localize(text) {
    return text
      .replaceAll('build/release/velmo', this.bin)
      .replaceAll('127.0.0.1:8080', `127.0.0.1:${this.port}`)
      .replaceAll('data/demo', this.dir)
      .replaceAll('tests/e2e/try-demo.mjs', this.script);
  }

  // Runs a README block with bash; `make e2e-deps` has been run by `make test` already.
  run(block, env = {}) {
    const script = this.localize(block.replace(/^make e2e-deps\n/m, ''));
    const r = spawnSync('bash', ['-euo', 'pipefail', '-c', script], {
      cwd: root,
      encoding: 'utf8',
      env: { ...process.env, VELMO_KEY: '', ...env },
      timeout: 60000,
    });
    return { status: r.status, out: r.stdout, err: r.stderr };
  }

  // `make run [AUTH=1] [FRESH=1]`: the demo script in its own process group, as a terminal runs
  // it; resolves once velmo listens.
  async start(makeLine) {
    const vars = Object.fromEntries([...makeLine.matchAll(/(\w+)=(\S+)/g)].map((m) => [m[1], m[2]]));
    const child = spawn('bash', [path.join(root, 'scripts', 'demo.sh')], {
      cwd: root,
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, AUTH: '0', FRESH: '0', ...vars, VELMO_BIN: this.bin, VELMO_DEMO_PORT: String(this.port),
        VELMO_DEMO_DIR: this.dir },
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    const deadline = Date.now() + 60000;
    while (!err.includes('velmo listening')) {
      const done = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 50))]);
      if (done) throw new Error(`${makeLine} ended early (${JSON.stringify(done)}):\n${out}\n${err}`);
      if (Date.now() > deadline) throw new Error(`${makeLine} did not start:\n${out}\n${err}`);
    }
    this.current = { child, exited, out: () => out, err: () => err };
    return this.current;
  }

  // Ctrl-C: SIGINT to the whole process group; the demo ends and takes its database along.
  async stop() {
    const { child, exited } = this.current;
    process.kill(-child.pid, 'SIGINT');
    const timer = setTimeout(() => process.kill(-child.pid, 'SIGKILL'), 30000);
    const end = await exited;
    clearTimeout(timer);
    this.current = null;
    return end;
  }
}

// The tool names the client script printed.
function listedTools(r) {
  assert.equal(r.status, 0, `the client failed:\n${r.out}\n${r.err}`);
  return r.out.trim().split('\n');
}

test('the README demo and API-key steps work as written', { skip, timeout: 300000 }, async () => {
  const blocks = demoBlocks();
  const clientBlock = blockStarting(blocks, 'make e2e-deps\n');
  const authRun = blockStarting(blocks, 'make run AUTH=1').trim();
  const keyBlock = blockStarting(blocks, 'export VELMO_KEY=');
  const aliceBlock = blockStarting(blocks, 'build/release/velmo auth identity create');
  assert.ok(existsSync(path.join(here, 'node_modules', '@modelcontextprotocol', 'sdk')), 'make e2e-deps has not run');

  const dir = mkdtempSync(path.join(os.tmpdir(), 'velmo-readme-'));
  const script = path.join('tests', 'e2e', `.readme-demo-${process.pid}.mjs`);
  const demo = new Demo(process.env.VELMO_BIN, await freePort(), dir, script);
  try {
    // Authentication off: the client lists the tools without a key.
    await demo.start('make run');
    assert.ok(listedTools(demo.run(clientBlock)).includes('search_customers'));
    assert.equal((await demo.stop()).code, 0);
    assert.ok(!existsSync(path.join(dir, 'testdb.state')), 'the demo database was left running');

    // Authentication on: the printed key is the stored one and lets the client in.
    let run = await demo.start(authRun);
    const printed = run.out().match(/^ {2}(velmo_\S+)$/m);
    assert.ok(printed, `no key printed:\n${run.out()}`);
    assert.equal(readFileSync(path.join(dir, 'demo-api-key'), 'utf8').trim(), printed[1]);
    assert.ok(listedTools(demo.run(keyBlock)).includes('search_customers'));
    assert.notEqual(demo.run(clientBlock).status, 0, 'the client got in without a key');

    // An operator's identity and key, used at once.
    const alice = demo.run(aliceBlock);
    assert.equal(alice.status, 0, alice.err);
    const token = alice.out.match(/^ {2}(velmo_\S+)$/m)?.[1];
    assert.ok(token, alice.out);
    const asAlice = () => demo.run(clientBlock.replace(/^make e2e-deps\n/m, ''), { VELMO_KEY: token });
    assert.ok(listedTools(asAlice()).includes('create_customers'));
    await demo.stop();

    // The next run keeps the store: the same demo key, and alice's still works.
    run = await demo.start(authRun);
    assert.match(run.out(), new RegExp(`^ {2}${printed[1]}$`, 'm'));
    assert.ok(listedTools(asAlice()).includes('search_customers'));
    await demo.stop();

    // FRESH=1 empties the store: alice's key is gone and a new demo key is printed.
    run = await demo.start(`${authRun} FRESH=1`);
    assert.doesNotMatch(run.out(), new RegExp(printed[1]));
    assert.notEqual(asAlice().status, 0, "alice's key outlived FRESH=1");
    await demo.stop();
  } finally {
    if (demo.current) await demo.stop();
    rmSync(path.join(root, script), { force: true });
    rmSync(dir, { recursive: true, force: true });
  }
});
