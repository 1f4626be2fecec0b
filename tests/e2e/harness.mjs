// Helpers for the end-to-end tests: scratch databases through psql, free ports, and a
// `velmo serve` child process that is waited for and stopped with SIGTERM.
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:net';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// Why the tests of a file cannot run here, or false when they can. Under `make test`
// (VELMO_REQUIRE_TESTDB=1) a missing binary or database is an error, never a silent skip.
export function skipReason() {
  const missing = ['VELMO_BIN', 'VELMO_TEST_PG_DSN'].filter((name) => !process.env[name]);
  if (missing.length === 0) return false;
  const why = `${missing.join(' and ')} ${missing.length > 1 ? 'are' : 'is'} not set (run under make test)`;
  if (process.env.VELMO_REQUIRE_TESTDB === '1') throw new Error(`end-to-end tests cannot run: ${why}`);
  return why;
}

export function fixture(rel) {
  return path.join(here, '..', 'fixtures', rel);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

function psql(dsn, sql) {
  return execFileSync('psql', [dsn, '-v', 'ON_ERROR_STOP=1', '-qAt', '-c', sql], { encoding: 'utf8' }).trim();
}

// Creates a database on the server of serverDSN and loads a fixture file into it.
export async function scratchDatabase(serverDSN, fixtureFile) {
  const name = `velmo_e2e_${process.pid}_${Math.floor(Math.random() * 1e9)}`;
  psql(serverDSN, `CREATE DATABASE ${name}`);
  const url = new URL(serverDSN);
  url.pathname = '/' + name;
  const dsn = url.toString();
  execFileSync('psql', [dsn, '-v', 'ON_ERROR_STOP=1', '-q', '-f', fixtureFile], { encoding: 'utf8' });
  return {
    dsn,
    query: (sql) => psql(dsn, sql),
    drop: () => psql(serverDSN, `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`),
  };
}

// Starts `velmo serve --config file` and resolves once it listens on port.
export async function startServe(bin, config, port, extraArgs = []) {
  const child = spawn(bin, ['serve', '--config', config, ...extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + 30000;
  while (!err.includes('velmo listening')) {
    const done = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 50))]);
    if (done) throw new Error(`velmo serve exited early (${JSON.stringify(done)}):\n${err}`);
    if (Date.now() > deadline) throw new Error(`velmo serve did not start:\n${err}`);
  }
  return {
    child,
    stdout: () => out,
    stderr: () => err,
    signal: (sig) => child.kill(sig),
    exited,
    async stop() {
      child.kill('SIGTERM');
      return exited;
    },
  };
}

// The first line of standard output that contains text, waiting a moment for it: audit lines
// leave velmo through a writer thread of their own, just after the answer.
export async function outputLine(serve, text, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!serve.stdout().includes(text) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  return serve.stdout().split('\n').find((l) => l.includes(text));
}

export function readText(file) {
  return readFileSync(file, 'utf8');
}
