// The first words of a task in the program's own window (page host, real bridge and commands, a
// loopback provider): from the Return key in the input to the provider's request, and from the
// provider's first byte of text to the frame that shows it. Measured without an MCP server and
// with one (the reference memory server): the first task after a start, which starts the server,
// and the later ones, with the server warm. Times are wall-clock milliseconds of this machine,
// taken in the page (performance.timeOrigin + now) and in the provider.
// With --no-animations the page's own animations are switched off first (a style added to the
// page), which shows what their software painting costs the first text.
// Two more parts go through the same window. "long": a stored 5 MB session (a folded part of
// turns with big tool results, a running part with a picture) opened from the sidebar, with
// tasks in a new session first and then in it; its first task after the start is in the older
// file form (everything inline), which that task moves out. "picture": a 16.5 MB PNG attached
// through the file chooser to a model that reads pictures, Return -> the user's bubble and the
// busy state drawn, and -> the request's first and last byte.
//   node bench/window_latency.mjs [words] [long] [picture] [--no-animations] [--first-byte-after MS] [tasks]
import http from 'node:http';
import { execFileSync } from 'node:child_process';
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
const PARTS = ['words', 'long', 'picture'].filter((p) => process.argv.includes(p));
if (!PARTS.length) PARTS.push('words', 'long', 'picture');
const now = () => performance.timeOrigin + performance.now();

// Answers every chat request with a short stream and notes when the request came and when its
// first text went out.
function startProvider() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const got = now();
    const parts = [];
    req.on('data', (c) => { parts.push(c); });
    req.on('end', async () => {
      const ended = now();
      const raw = Buffer.concat(parts).toString('utf8');
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [{ id: 'deepseek-chat' }] }));
        return;
      }
      let body = {};
      try { body = JSON.parse(raw); } catch (e) { /* a title request looks the same */ }
      const chunk = (delta, finish = null) => 'data: ' + JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] }) + '\n\n';
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const entry = { got, ended, bytes: raw.length, tools: Array.isArray(body.tools) };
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

const DEEPSEEK = { provider_id: 'deepseek', api_key: 'sk-bench', model: 'deepseek-chat', base_url: '', provider_label: 'DeepSeek' };
// A model that reads pictures, so that an attached one goes out with the request.
const OPENAI = { provider_id: 'openai', api_key: 'sk-bench', model: 'gpt-4o', base_url: '', provider_label: 'OpenAI' };

function writeConfig(dir, config) {
  fs.writeFileSync(path.join(dir, '.pivora/config.json'), JSON.stringify(config), { mode: 0o600 });
}

// The page notes, for each Return in the input: the key (the event's own time), the frame after
// the user's bubble appears, the frame after the send button turns into the stop button (the
// busy state), the first text of the reply reaching the page's listener, and the frame after
// it appears.
async function installProbes(w) {
  if (NO_ANIMATIONS) {
    await w.evaluate(() => {
      const style = document.createElement('style');
      style.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
      document.head.append(style);
    });
  }
  await w.evaluate(() => {
    window.__lat = [];
    const stamp = () => performance.timeOrigin + performance.now();
    const afterFrame = (last, key) => { last['_' + key] = true; requestAnimationFrame(() => { last[key] = stamp(); }); };
    document.getElementById('input').addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      const t = e.timeStamp > 0 && e.timeStamp <= performance.now() + 1000 ? e.timeStamp : performance.now();
      window.__lat.push({ key: performance.timeOrigin + t, handled: stamp() });
    }, true);
    window.__NATIVE__.event.listen('pv', (e) => {
      const last = window.__lat[window.__lat.length - 1];
      if (last && !last.delivered && e.payload && e.payload.type === 'delta') last.delivered = stamp();
    });
    new MutationObserver((records) => {
      const last = window.__lat[window.__lat.length - 1];
      if (!last) return;
      if (!last._bubble && records.some((r) => [...r.addedNodes].some((n) => n.classList && n.classList.contains('user')))) afterFrame(last, 'bubble');
      if (last._painted) return;
      const bots = document.querySelectorAll('.msg.bot .bubble');
      const b = bots[bots.length - 1];
      if (!b || !/首字/.test(b.textContent) || b.__counted) return;
      b.__counted = true;
      afterFrame(last, 'painted');
    }).observe(document.getElementById('stream'), { subtree: true, childList: true, characterData: true });
    new MutationObserver(() => {
      const last = window.__lat[window.__lat.length - 1];
      if (last && !last._busy && document.getElementById('send').classList.contains('stop')) afterFrame(last, 'busy');
    }).observe(document.getElementById('send'), { attributes: true, attributeFilter: ['class'] });
  });
}

// One task typed into the input and sent with Return; its figures once its answer is drawn and
// the page is idle again.
async function task(w, provider) {
  const i = (await w.evaluate(() => window.__lat.length));
  w.focus();
  await w.click('#input');
  w.type('hi');
  w.key('Return');
  await w.waitFor((n) => window.__lat.length === n && !!window.__lat[n - 1].painted, i + 1, 120000);
  await w.waitFor(() => !S.busy, undefined, 60000);
  const page = (await w.evaluate(() => window.__lat))[i];
  const p = provider.seen[provider.seen.length - 1];
  await w.evaluate(() => { document.getElementById('input').value = ''; });
  return {
    key: page.key, handled: page.handled - page.key, request: p.got - page.key, requestEnd: p.ended - page.key, bytes: p.bytes,
    bubble: page.bubble - page.key, busy: page.busy - page.key,
    paint: page.painted - p.firstByte, delivered: page.delivered - p.firstByte,
  };
}

async function withWindow(env, fn) {
  const w = await openWindow(env);
  try {
    await w.waitFor(() => typeof S === 'object' && S.activated && !!document.querySelector('.hero'), undefined, 60000);
    await installProbes(w);
    return await fn(w);
  } finally {
    await w.close();
  }
}

// A loopback provider and a data folder set up for it (its origin in the environment variable
// `origin`), both gone after fn.
async function withProvider(config, origin, fn) {
  const provider = await startProvider();
  const { dir, env } = benchHome('pivora-bench-latency-', false);
  writeConfig(dir, config);
  env[origin] = provider.origin;
  try {
    return await fn(provider, dir, env);
  } finally {
    await provider.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function measure(withMcp) {
  return withProvider(DEEPSEEK, 'PIVORA_ORIGIN_DEEPSEEK', (provider, dir, env) => {
    if (withMcp) {
      const script = path.join(ROOT, 'tests/node_modules/@modelcontextprotocol/server-memory/dist/index.js');
      fs.writeFileSync(path.join(dir, '.pivora/mcp.json'), JSON.stringify({ servers: [{ name: 'memory', command: process.execPath, args: [script], trust: 'ask' }] }), { mode: 0o600 });
    }
    return withWindow(env, async (w) => {
      const rows = [];
      for (let i = 0; i < TASKS; i++) rows.push(await task(w, provider));
      return rows;
    });
  });
}

// ---- the 5 MB session

const LONG_ID = 's1765000000000';
// A random-noise PNG of about `bytes` (noise does not compress), as a data URL or a file.
function noisePng(file, bytes) {
  const side = Math.ceil(Math.sqrt(bytes / 3));
  execFileSync('convert', ['-size', `${side}x${side}`, 'xc:', '+noise', 'Random', '-depth', '8', 'PNG24:' + file]);
  return fs.statSync(file).size;
}

function lines(n, tag) {
  let out = '';
  for (let i = 0; out.length < n; i++) out += `${tag} 第${i}行: const value_${i} = compute(${i * 7 % 13}); // 读到的内容,说明文字\n`;
  return out.slice(0, n);
}

// One turn as a task leaves it: the question, a read_file call, its big result, the answer.
function turn(k, resultChars) {
  const id = 'call_' + k;
  return [
    { role: 'user', content: `第${k}个问题: 看一下 src/file_${k}.cpp 里做了什么`, tool_calls: [], tool_call_id: '', images: [] },
    { role: 'assistant', content: '', tool_calls: [{ id, name: 'read_file', args_json: JSON.stringify({ path: `src/file_${k}.cpp` }) }], tool_call_id: '', images: [] },
    { role: 'tool', content: lines(resultChars, 'f' + k), tool_calls: [], tool_call_id: id, images: [] },
    { role: 'assistant', content: `第${k}个文件做的是计算,` + lines(1500, 'a' + k), tool_calls: [], tool_call_id: '', images: [] },
  ];
}

// The session of the older file form (folded turns and the picture inline) that makes about 5 MB:
// a folded part of 36 turns with 80 KB results, a running part of a summary, a question with a
// picture and three turns with 30 KB results (under the compaction trigger, so no fold runs).
function writeLongSession(dir) {
  const folded = [];
  for (let k = 0; k < 36; k++) folded.push(...turn(k, 80000));
  const png = path.join(dir, 'shot.png');
  noisePng(png, 600000);
  const picture = 'data:image/png;base64,' + fs.readFileSync(png).toString('base64');
  const msgs = [{ role: 'user', content: '[此前对话摘要]\n' + lines(3000, '摘要'), tool_calls: [], tool_call_id: '', images: [] },
    { role: 'user', content: '看这张截图', tool_calls: [], tool_call_id: '', images: [picture] },
    { role: 'assistant', content: '截图里是一个窗口。', tool_calls: [], tool_call_id: '', images: [] }];
  for (let k = 36; k < 39; k++) msgs.push(...turn(k, 30000));
  const session = { id: LONG_ID, title: '长会话', created: '2026-12-01 10:00', msgs, plan: [], folded };
  const file = path.join(dir, '.pivora/sessions', LONG_ID + '.json');
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  fs.writeFileSync(file, JSON.stringify(session), { mode: 0o600 });
  return fs.statSync(file).size;
}

// Opens the long session from the sidebar, as a click does, and waits until it is drawn.
async function openLong(w) {
  await w.waitFor((id) => {
    const row = [...document.querySelectorAll('#sessions .sess')].find((r) => r._id === id);
    if (row) row.id = 'long-row';
    return !!row;
  }, LONG_ID, 60000);
  await w.click('#long-row');
  await w.waitFor((id) => S.sessionId === id && !!document.querySelector('#streaminner .folded') && !!document.querySelector('#streaminner .msg.user img'), LONG_ID, 60000);
  // Drawn with its picture, and a moment for the user to go on to the input, as after attaching.
  await w.evaluate(() => Promise.all([...document.querySelectorAll('#streaminner img')].map((i) => i.decode().catch(() => {}))));
  await sleep(500);
}

function measureLong() {
  return withProvider(DEEPSEEK, 'PIVORA_ORIGIN_DEEPSEEK', async (provider, dir, env) => {
    const bytes = writeLongSession(dir);
    const first = await withWindow(env, async (w) => { await openLong(w); return task(w, provider); });
    const sessions = path.join(dir, '.pivora/sessions');
    const stored = fs.readdirSync(sessions).map((f) => `${f} ${(fs.statSync(path.join(sessions, f)).isDirectory() ? 'folder' : (fs.statSync(path.join(sessions, f)).size / 1e6).toFixed(2) + ' MB')}`);
    const later = await withWindow(env, async (w) => {
      const fresh = [];
      for (let i = 0; i < TASKS; i++) fresh.push(await task(w, provider));
      await openLong(w);
      const long = [];
      for (let i = 0; i < TASKS; i++) long.push(await task(w, provider));
      return { fresh, long };
    });
    return { bytes, first, stored, ...later };
  });
}

// ---- the 16.5 MB picture

const PICTURE_BYTES = 16.5e6;
const PICTURE_TASKS = 3;

// Attaches a file through the window's file chooser, as a user picks it.
async function attach(w, file) {
  await w.click('#btn-attach');
  const chooser = await w.otherWindow('.');
  for (let i = 0; i < 10 && w.isVisible(chooser); i++) {
    await sleep(300 + 200 * i);
    try { w.focus(chooser); } catch (e) { if (!w.isVisible(chooser)) break; throw e; }
    w.key('ctrl+l');
    w.key('ctrl+a');
    w.type(file);
    w.key('Return');
    for (let j = 0; j < 40 && w.isVisible(chooser); j++) await sleep(100);
  }
  await w.waitFor(() => S.attachments.length === 1 && !!document.querySelector('#attachbar .attach-thumb img'), undefined, 60000);
  // The thumbnail drawn, and a moment for the user to go on to the input: Return is timed, not
  // what the page still does with the attached file.
  await w.evaluate(() => document.querySelector('#attachbar .attach-thumb img').decode().catch(() => {}));
  await sleep(500);
}

function measurePicture() {
  return withProvider(OPENAI, 'PIVORA_ORIGIN_OPENAI', async (provider, dir, env) => {
    const file = path.join(dir, 'big.png');
    const bytes = noisePng(file, PICTURE_BYTES);
    const rows = await withWindow(env, async (w) => {
      const out = [];
      for (let i = 0; i < PICTURE_TASKS; i++) {
        // Each in a new conversation, so that each request carries this one picture.
        if (i > 0) {
          await w.click('#newchat');
          await w.waitFor(() => !!document.querySelector('.hero'), undefined, 60000);
        }
        await attach(w, file);
        out.push(await task(w, provider));
      }
      return out;
    });
    return { bytes, rows };
  });
}

if (!process.env.DISPLAY) throw new Error('bench/window_latency.mjs needs an X display');
const f = (v) => v.toFixed(1).padStart(7);
const spread = (rows, key) => { const v = rows.map((r) => r[key]); return `median ${f(median(v))} ms, ${f(Math.min(...v))} - ${f(Math.max(...v)).trim()} ms`; };
console.log(`first words in the window: ${TASKS} tasks per start, nproc ${os.cpus().length}, load ${os.loadavg()[0].toFixed(1)}, compositing ${process.env.WEBKIT_DISABLE_COMPOSITING_MODE ? 'off' : 'on'}, page animations ${NO_ANIMATIONS ? 'off' : 'on'}, first byte ${HOLD_MS} ms after the request, display ${process.env.DISPLAY}`);
if (PARTS.includes('words')) {
  for (const withMcp of [false, true]) {
    const rows = await measure(withMcp);
    const later = rows.slice(1);
    const name = withMcp ? 'with an MCP server' : 'without MCP server';
    console.log(`${name}: Return -> request: first task ${f(rows[0].request)} ms, later median ${f(median(later.map((r) => r.request)))} ms (goal <= 150 warm)`);
    console.log(`${name}: first byte -> painted: first task ${f(rows[0].paint)} ms, later median ${f(median(later.map((r) => r.paint)))} ms (goal <= 100); of which to the page's listener: first ${f(rows[0].delivered)} ms, later median ${f(median(later.map((r) => r.delivered)))} ms`);
  }
}
if (PARTS.includes('long')) {
  const r = await measureLong();
  console.log(`5 MB session (${(r.bytes / 1e6).toFixed(2)} MB in the older form): first task after the start, in the older form: Return -> request ${f(r.first.request)} ms, request ${(r.first.bytes / 1e3).toFixed(0)} KB`);
  console.log(`  stored after it: ${r.stored.join(', ')}`);
  if (process.argv.includes('--raw')) console.log(JSON.stringify(r.first));
  console.log(`  then a new start, in the same window (goal <= 150 ms in the 5 MB session):`);
  for (const [name, rows] of [['new session', r.fresh], ['5 MB session', r.long]]) {
    console.log(`  ${name.padEnd(12)}: Return -> request ${spread(rows, 'request')}; -> bubble ${spread(rows, 'bubble')}; request ${(median(rows.map((x) => x.bytes)) / 1e3).toFixed(0)} KB`);
  }
}
if (PARTS.includes('picture')) {
  const r = await measurePicture();
  console.log(`a ${(r.bytes / 1e6).toFixed(1)} MB PNG attached through the file chooser, ${PICTURE_TASKS} tasks (goal: bubble and busy state at once):`);
  for (const [name, key] of [['Return -> user bubble drawn', 'bubble'], ['Return -> busy state drawn', 'busy'], ['Return -> request begins', 'request'], ['Return -> request received', 'requestEnd']]) console.log(`  ${name.padEnd(28)}: ${spread(r.rows, key)}`);
  console.log(`  request ${(median(r.rows.map((x) => x.bytes)) / 1e6).toFixed(1)} MB`);
  if (process.argv.includes('--raw')) console.log(JSON.stringify(r.rows));
}
