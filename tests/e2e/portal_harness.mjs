// Helpers for the Audit Portal's browser tests: Chromium from the system through
// playwright-core (no browser download), a page that records every request and console error,
// the fake OpenID Connect provider as a child process, and a contrast check of rendered text.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const screensDir = process.env.VELMO_PORTAL_SCREENS;

export async function launchBrowser() {
  const executablePath = process.env.VELMO_CHROMIUM || '/usr/bin/chromium';
  // The sandbox needs user namespaces, which containers and root sessions often lack.
  return chromium.launch({ executablePath, headless: true, args: ['--no-sandbox'] });
}

// A page in a fresh context that records requests, console errors and uncaught exceptions.
export async function openPage(browser, { viewport = { width: 1440, height: 1000 }, storage } = {}) {
  const context = await browser.newContext({ viewport });
  // A policy violation names where it happened, not only what was blocked.
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`CSP violation of ${e.violatedDirective} at ${e.sourceFile}:${e.lineNumber}:${e.columnNumber}: ${e.sample}`),
    );
  });
  if (storage) {
    await context.addInitScript((items) => {
      for (const [k, v] of Object.entries(items)) window.sessionStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers() }));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(`uncaught: ${e.message}`));
  return { context, page, requests, errors };
}

// Requests that went anywhere but the allowed origins.
export function foreignRequests(requests, origins) {
  return requests.filter((r) => !origins.some((o) => r.url.startsWith(o + '/'))).map((r) => r.url);
}

// Console errors other than the browser's own report of an expected failed status.
export function unexpectedErrors(errors, allowedStatuses = []) {
  return errors.filter(
    (e) => !allowedStatuses.some((s) => e.startsWith('Failed to load resource') && e.includes(`status of ${s}`)),
  );
}

export async function screenshot(page, name) {
  if (!screensDir) return;
  mkdirSync(screensDir, { recursive: true });
  await page.screenshot({ path: path.join(screensDir, `${name}.png`), fullPage: true });
}

// Starts the fake provider; resolves with its issuer URL and a stop() that reports its counts.
export async function startProvider(bin, args) {
  const child = spawn(bin, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const deadline = Date.now() + 20000;
  while (!out.includes('\n')) {
    if (Date.now() > deadline) throw new Error('fake OIDC provider did not start');
    if (child.exitCode !== null) throw new Error(`fake OIDC provider exited: ${child.exitCode}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return {
    issuer: out.split('\n')[0].trim(),
    async stop() {
      child.kill('SIGTERM');
      await exited;
      const m = out.match(/tokens_issued=(\d+) exchanges_refused=(\d+)/);
      return m ? { issued: Number(m[1]), refused: Number(m[2]) } : null;
    },
  };
}

// WCAG contrast ratios of the text of each selector's first match against the nearest
// opaque background behind it.
export async function contrastRatios(page, selectors) {
  return page.evaluate((sels) => {
    const rgb = (text) => (text.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]) => {
      const c = [r, g, b].map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    };
    const background = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length === 3 || (c.length === 4 && c[3] === 1)) return c.slice(0, 3);
      }
      return [255, 255, 255];
    };
    const out = {};
    for (const s of sels) {
      const el = document.querySelector(s);
      if (!el) continue;
      const fg = lum(rgb(getComputedStyle(el).color).slice(0, 3));
      const bg = lum(background(el));
      out[s] = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
    }
    return out;
  }, selectors);
}
