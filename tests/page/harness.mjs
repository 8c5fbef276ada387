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

// How long a test waits for the page to do what it checks, where the library's default (30 s)
// is not ours to rely on: what two busy cores need, and still far below the test's own limit, so
// a page that never gets there fails the test instead of hanging it.
export const WAIT_LIMIT_MS = 120000;

export function launchChromium() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
}

// One browser per test file; every test gets a page of its own (see openPage).
export function useBrowser() {
  const box = { browser: null };
  before(async () => { box.browser = await launchChromium(); });
  after(async () => { if (box.browser) await box.browser.close(); });
  return box;
}

// Pages to use again, per browser. A new page costs about half a second of processor time (a
// renderer process), more than most tests; a page used again gets the test's own scripts, viewport
// and a fresh document, and carries nothing of the test before it that the page could see.
const idlePages = new WeakMap();

// Opens the page with the fake bridge (or without any bridge: native false). Collects script errors;
// close() fails the test when the page threw. A test with a fake clock gets a context of its own
// (a clock cannot be taken off again).
export async function openPage(browser, opts = {}) {
  const { replies = {}, native = true, query = '', viewport = { width: 1080, height: 740 }, clock = false,
          clipboard = true, waitBoot = true } = opts;
  const pool = clock ? null : (idlePages.get(browser) || idlePages.set(browser, []).get(browser));
  let ctx, page;
  if (pool && pool.length) {
    ({ ctx, page } = pool.pop());
    await page.setViewportSize(viewport);
  } else {
    ctx = await browser.newContext({ viewport, locale: 'zh-CN' });
    page = await ctx.newPage();
  }
  const scripts = [];
  if (clipboard) {
    // The headless browser has no usable system clipboard; record what the page writes instead.
    scripts.push(await page.addInitScript(() => {
      window.__copied = [];
      Object.defineProperty(navigator, 'clipboard', {
        value: { writeText: (t) => { window.__copied.push(t); return Promise.resolve(); } },
        configurable: true,
      });
    }));
  }
  if (native) {
    scripts.push(await page.addInitScript({ content: 'window.__fakeConfig = ' + JSON.stringify({ replies }) + ';' }));
    scripts.push(await page.addInitScript({ path: FAKE }));
  }
  const errors = [];
  const onError = (e) => errors.push(e);
  page.on('pageerror', onError);
  // A paused fake clock from the first script on: timers run only when the test moves time on.
  if (clock) { await page.clock.install({ time: 0 }); await page.clock.pauseAt(1000); }
  await page.goto(PAGE_URL + query);
  if (waitBoot && native) await settled(page);
  return {
    page, ctx, errors,
    tick: (ms) => page.clock.runFor(ms),
    async close() {
      if (!pool) {
        await ctx.close();
      } else {
        // Leave the document (its timers and replies end with it), no storage, the pointer where it
        // hovers nothing, and no handler or script of this test.
        page.removeListener('pageerror', onError);
        for (const ev of ['dialog', 'console', 'popup', 'request', 'response']) page.removeAllListeners(ev);
        for (const d of scripts) await d.dispose();
        // The fake bridge keeps its state in the tab's session storage, across reloads.
        await page.evaluate(() => { sessionStorage.clear(); localStorage.clear(); }).catch(() => {});
        await page.mouse.move(-1, -1);
        await page.goto('about:blank');
        pool.push({ ctx, page });
      }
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

// A page with a provider set up, once its start-up has asked for the update.
export async function openChat(browser, replies = {}, opts = {}) {
  const s = await openPage(browser, Object.assign({ replies }, opts));
  await s.page.waitForFunction(() => window.__fake.names().includes('check_update'));
  return s;
}
// Types a message and sends it with Enter; resolves once it went out and the page is busy.
export async function send(page, text) {
  const n = (await page.evaluate(() => window.__fake.callsOf('send_message').length)) + 1;
  await page.fill('#input', text);
  await page.press('#input', 'Enter');
  await page.waitForFunction((k) => window.__fake.callsOf('send_message').length === k && S.busy, n);
}
// The column as the user reads it: class and text of each item, status lines left out.
export const column = (page) => page.evaluate(() => [...document.querySelectorAll('#streaminner > *')]
  .filter((e) => !e.classList.contains('statusline'))
  .map((e) => [e.className, e.innerText.replace(/^复制\n?/, '').trim()]));
// Opens a stored conversation in a fresh page and gives its column.
export async function reopened(browser, msgs) {
  const rec = { created: '', id: 's7', msgs, plan: [], title: 't' };
  const s = await openChat(browser, { sessions_list: { value: [{ id: 's7', title: 't', count: msgs.length }] }, session_load: { value: rec } });
  await s.page.click('.sess');
  await s.page.waitForFunction(() => window.__fake.callsOf('session_load').length === 1);
  await s.page.waitForTimeout(50);
  const col = await column(s.page);
  await s.close();
  return col;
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
