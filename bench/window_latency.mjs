// The first words of a task in the program's own window (page host, real bridge and commands, a
// loopback provider): from the Return key in the input to the provider's request, and from the
// provider's first byte of text to the frame that shows it. Measured without an MCP server and
// with one (the reference memory server): the first task after a start, which starts the server,
// and the later ones, with the server warm. Times are wall-clock milliseconds of this machine,
// taken in the page (performance.timeOrigin + now) and in the provider.
// With --no-animations the page's own animations are switched off first (a style added to the
// page), which shows what their software painting costs the first text.
//   node bench/window_latency.mjs [--no-animations] [--first-byte-after MS] [tasks]
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openWindow, ROOT } from '../tests/gui/ui/driver.mjs';
import { benchHome, median, sleep } from './lib.mjs';

const NO_ANIMATIONS = process.argv.includes('--no-animations');
// --first-byte-after MS holds the answer back that long after the request, past what the page
// does just after sending.
const HOLD_MS = process.argv.includes('--first-byte-after') ? Number(process.argv[process.argv.indexOf('--first-byte-after') + 1]) : 0;
const TASKS = Number(process.argv.slice(2).find((a, i, all) => /^\d+$/.test(a) && all[i - 1] !== '--first-byte-after') || 7);
const now = () => performance.timeOrigin + performance.now();

// Answers every chat request with a short stream and notes when the request came and when its
// first text went out.
function startProvider() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const got = now();
    let raw = '';
    req.on('data', (c) => { raw += c; });
    req.on('end', async () => {
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [{ id: 'deepseek-chat' }] }));
        return;
      }
      let body = {};
      try { body = JSON.parse(raw); } catch (e) { /* a title request looks the same */ }
      const chunk = (delta, finish = null) => 'data: ' + JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] }) + '\n\n';
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const entry = { got, tools: Array.isArray(body.tools) };
      if (entry.tools) seen.push(entry);
      if (entry.tools && HOLD_MS) await sleep(HOLD_MS);
      res.write(chunk({ content: '首字' + seen.length }));
      entry.firstByte = now();
      await sleep(30);
      res.write(chunk({ content: '之后的话。' }));
      res.write(chunk({}, 'stop'));
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ origin: 'http://127.0.0.1:' + server.address().port, seen, close: () => new Promise((r) => server.close(r)) })));
}

async function measure(withMcp) {
  const provider = await startProvider();
  const { dir, env } = benchHome('pivora-bench-latency-', false);
  fs.writeFileSync(path.join(dir, '.pivora/config.json'), JSON.stringify({ provider_id: 'deepseek', api_key: 'sk-bench', model: 'deepseek-chat', base_url: '', provider_label: 'DeepSeek' }), { mode: 0o600 });
  if (withMcp) {
    const script = path.join(ROOT, 'tests/node_modules/@modelcontextprotocol/server-memory/dist/index.js');
    fs.writeFileSync(path.join(dir, '.pivora/mcp.json'), JSON.stringify({ servers: [{ name: 'memory', command: process.execPath, args: [script], trust: 'ask' }] }), { mode: 0o600 });
  }
  env.PIVORA_ORIGIN_DEEPSEEK = provider.origin;
  const w = await openWindow(env);
  const rows = [];
  try {
    await w.waitFor(() => typeof S === 'object' && S.activated && !!document.querySelector('.hero'), undefined, 60000);
    // The page notes the Return and the frame after the first text of each reply appears.
    if (NO_ANIMATIONS) {
      await w.evaluate(() => {
        const style = document.createElement('style');
        style.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
        document.head.append(style);
      });
    }
    await w.evaluate(() => {
      window.__lat = [];
      document.getElementById('input').addEventListener('keydown', (e) => {
        if (e.key === 'Enter') window.__lat.push({ key: performance.timeOrigin + performance.now() });
      }, true);
      window.__NATIVE__.event.listen('pv', (e) => {
        const last = window.__lat[window.__lat.length - 1];
        if (last && !last.delivered && e.payload && e.payload.type === 'delta') last.delivered = performance.timeOrigin + performance.now();
      });
      const chat = document.getElementById('stream');
      new MutationObserver(() => {
        const last = window.__lat[window.__lat.length - 1];
        if (!last || last.painted || last.pending) return;
        const bots = document.querySelectorAll('.msg.bot .bubble');
        const b = bots[bots.length - 1];
        if (!b || !/首字/.test(b.textContent) || b.__counted) return;
        b.__counted = true;
        last.pending = true;
        requestAnimationFrame(() => { last.painted = performance.timeOrigin + performance.now(); });
      }).observe(chat, { subtree: true, childList: true, characterData: true });
    });
    for (let i = 0; i < TASKS; i++) {
      w.focus();
      await w.click('#input');
      w.type('hi');
      w.key('Return');
      await w.waitFor((n) => window.__lat.length === n && !!window.__lat[n - 1].painted, i + 1, 60000);
      await w.waitFor(() => !S.busy, undefined, 60000);
      const page = (await w.evaluate(() => window.__lat))[i];
      const p = provider.seen[i];
      rows.push({ request: p.got - page.key, paint: page.painted - p.firstByte, delivered: page.delivered - p.firstByte });
      await w.evaluate(() => { document.getElementById('input').value = ''; });
    }
  } finally {
    await w.close();
    await provider.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return rows;
}

if (!process.env.DISPLAY) throw new Error('bench/window_latency.mjs needs an X display');
const f = (v) => v.toFixed(1).padStart(7);
console.log(`first words in the window: ${TASKS} tasks per start, nproc ${os.cpus().length}, load ${os.loadavg()[0].toFixed(1)}, compositing ${process.env.WEBKIT_DISABLE_COMPOSITING_MODE ? 'off' : 'on'}, page animations ${NO_ANIMATIONS ? 'off' : 'on'}, first byte ${HOLD_MS} ms after the request, display ${process.env.DISPLAY}`);
for (const withMcp of [false, true]) {
  const rows = await measure(withMcp);
  const later = rows.slice(1);
  const name = withMcp ? 'with an MCP server' : 'without MCP server';
  console.log(`${name}: Return -> request: first task ${f(rows[0].request)} ms, later median ${f(median(later.map((r) => r.request)))} ms (goal <= 150 warm)`);
  console.log(`${name}: first byte -> painted: first task ${f(rows[0].paint)} ms, later median ${f(median(later.map((r) => r.paint)))} ms (goal <= 100); of which to the page's listener: first ${f(rows[0].delivered)} ms, later median ${f(median(later.map((r) => r.delivered)))} ms`);
}
