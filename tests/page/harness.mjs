// Shared set-up of the page tests: Debian's Chromium driven by playwright-core (never a browser
// download). Playwright starts it with a fresh, empty --user-data-dir of its own.
import { chromium } from 'playwright-core';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath, pathToFileURL } from 'node:url';
import path from 'node:path';
import fs from 'node:fs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../..');
export const PAGE_URL = pathToFileURL(path.join(ROOT, 'ui/index.html')).href;
const FAKE = path.join(here, 'fake_native.js');

export const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export function launchChromium() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
}

// One browser per test file; every test gets its own context and page.
export function useBrowser() {
  const box = { browser: null };
  before(async () => { box.browser = await launchChromium(); });
  after(async () => { if (box.browser) await box.browser.close(); });
  return box;
}

// Opens the page with the fake bridge (or without any bridge: native false). Collects script errors;
// close() fails the test when the page threw.
export async function openPage(browser, opts = {}) {
  const { replies = {}, native = true, query = '', viewport = { width: 1080, height: 740 }, clock = false,
          clipboard = true, waitBoot = true } = opts;
  const ctx = await browser.newContext({ viewport, locale: 'zh-CN' });
  if (clipboard) {
    // The headless browser has no usable system clipboard; record what the page writes instead.
    await ctx.addInitScript(() => {
      window.__copied = [];
      Object.defineProperty(navigator, 'clipboard', {
        value: { writeText: (t) => { window.__copied.push(t); return Promise.resolve(); } },
        configurable: true,
      });
    });
  }
  if (native) {
    await ctx.addInitScript({ content: 'window.__fakeConfig = ' + JSON.stringify({ replies }) + ';' });
    await ctx.addInitScript({ path: FAKE });
  }
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  // A paused fake clock from the first script on: timers run only when the test moves time on.
  if (clock) { await page.clock.install({ time: 0 }); await page.clock.pauseAt(1000); }
  await page.goto(PAGE_URL + query);
  if (waitBoot && native) await settled(page);
  return {
    page, ctx, errors,
    tick: (ms) => page.clock.runFor(ms),
    async close() {
      await ctx.close();
      assert.deepEqual(errors.map(String), [], 'the page threw');
    },
  };
}

// Waits until the fake bridge has no reply in flight and the page has had a turn to apply them.
export async function settled(page, ms = 30) {
  await page.waitForTimeout(ms);
}

export async function emit(page, ...events) {
  await page.evaluate((evs) => { for (const e of evs) window.__fake.emit(e); }, events);
  // Replies are rendered once per batch, in a microtask; let it run (this also works under a paused clock).
  await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}

export const names = (page) => page.evaluate(() => window.__fake.names());
export const callsOf = (page, cmd) => page.evaluate((c) => window.__fake.callsOf(c), cmd);
export const setReply = (page, cmd, answer) => page.evaluate(([c, a]) => window.__fake.set(c, a), [cmd, answer]);
export const text = (page, sel) => page.locator(sel).innerText();

export function shotDir() {
  const dir = path.join(process.env.PIVORA_PAGE_SHOTS || path.join(ROOT, 'build', 'page-shots'));
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}
