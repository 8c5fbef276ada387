// Memory of the program itself (the page host: the program's window, page and commands; not
// WebKit's web process) over many tasks in one run of its own window under the X display, beside
// a fresh start on the same data folder. The data folder starts with LARGE sessions of a few MB
// (big tool results, pictures, messages folded inline as older files keep them) and some small
// ones. Tasks run in blocks of ten: a large session is opened (as a click on it does) and gets two
// tasks, one of them a read_file call of a big file, so that it grows and folds; it is then closed
// by starting a new chat, the way a user leaves a conversation; then quick tasks in new small
// sessions (some calling read_file), a switch to a small stored session, and now and then a
// small session deleted. After every block, with the large session closed, the program's RSS,
// PSS, anonymous memory, threads and descriptors are sampled.
// Then the program is closed and started again on the same data folder: measured once it is up
// ("fresh"), and again after opening each large session once and two tasks in a new chat, so
// that the same code has run once. Columns: anon is the program's own memory (heaps, stacks,
// other private mappings); RSS adds the pages of its libraries it has touched; PSS shares
// those out among every process that maps them, other programs on the machine included, so it
// moves with them.
// With --trim-probe, the end of the soak also asks the running program's allocator to give back
// its free pages (gdb calls malloc_trim(0)) and measures again: what is free but kept, as
// against what is still held.
//   node bench/soak.mjs [--short] [--trim-probe] [tasks]
// --short: 40 tasks and two large sessions, for a quick run. The full run is 500 tasks.
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openWindow } from '../tests/gui/ui/driver.mjs';
import { benchHome, median, sleep } from './lib.mjs';

const SHORT = process.argv.includes('--short');
const TRIM_PROBE = process.argv.includes('--trim-probe');
const TASKS = Number(process.argv.slice(2).find((a) => /^\d+$/.test(a)) || (SHORT ? 40 : 500));
const LARGE = SHORT ? 2 : 4;
const SMALL = 20;
const BLOCK = 10;
const SETTLE_MS = 12000; // replies drained, the task's thread gone, idle pool workers ended (after 10 s), the page at rest
const SAMPLES_AT_END = 5;

// ---- The data folder

const lines = (n, tag) => Array.from({ length: n }, (_, i) => `${tag} 第${i}行:这一行是为了让结果足够大而写的文字,${'字'.repeat(20)} ${Math.random()}`).join('\n');
const msg = (role, content, extra = {}) => Object.assign({ role, content, tool_calls: [], tool_call_id: '', images: [] }, extra);

// Random bytes as a picture's data URL: the program stores and sends it without decoding it.
function picture(bytes) {
  const b = Buffer.alloc(bytes);
  for (let i = 0; i < bytes; i += 4) b.writeUInt32LE((Math.random() * 0xffffffff) >>> 0, Math.min(i, bytes - 4));
  return 'data:image/png;base64,' + b.toString('base64');
}

// About 4.5 MB: 1.2 MB folded inline, 20 read_file rounds of about 100 KB, two pictures of 600 KB.
function largeSession(id) {
  const folded = [];
  for (let i = 0; i < 30; i++) folded.push(msg('user', `旧问题 ${i}`), msg('assistant', lines(120, `旧回答 ${i}`)));
  const msgs = [msg('user', '[此前对话摘要]\n之前读了很多文件。')];
  for (let i = 0; i < 20; i++) {
    const call = { id: `c${i}`, name: 'read_file', args_json: JSON.stringify({ path: `/data/file${i}.txt` }) };
    msgs.push(msg('user', `读第 ${i} 个文件`), msg('assistant', '', { tool_calls: [call] }));
    msgs.push(msg('tool', lines(600, `文件${i}`), { tool_call_id: call.id }), msg('assistant', `文件 ${i} 读完了。`));
  }
  for (let i = 0; i < 2; i++) msgs.push(msg('user', `看图 ${i}`, { images: [picture(450 * 1024)] }), msg('assistant', '看到了。'));
  return { id, title: '大会话 ' + id, created: '2026-01-01 10:00', msgs, plan: [], folded };
}

function smallSession(id) {
  return { id, title: '小会话 ' + id, created: '2026-01-02 10:00', msgs: [msg('user', '你好'), msg('assistant', '你好,有什么可以帮你?')], plan: [] };
}

function prepareData(dir) {
  const sessions = path.join(dir, '.pivora/sessions');
  fs.mkdirSync(sessions, { recursive: true, mode: 0o700 });
  const large = [];
  for (let k = 0; k < LARGE; k++) {
    const id = 's' + (1700000000000 + k);
    fs.writeFileSync(path.join(sessions, id + '.json'), JSON.stringify(largeSession(id)), { mode: 0o600 });
    large.push(id);
  }
  const small = [];
  for (let k = 0; k < SMALL; k++) {
    const id = 's' + (1700000100000 + k);
    fs.writeFileSync(path.join(sessions, id + '.json'), JSON.stringify(smallSession(id)), { mode: 0o600 });
    small.push(id);
  }
  const files = [];
  fs.mkdirSync(path.join(dir, 'files'));
  for (let k = 0; k < 3; k++) {
    const file = path.join(dir, 'files', `big${k}.txt`);
    fs.writeFileSync(file, lines(800, `大文件${k}`));
    files.push(file);
  }
  return { large, small, files };
}

// ---- The provider: a read_file call where the user's text names a file ("读 <path>"), then
// an answer; plain answers otherwise, and to the title and summary requests (no tools).

function startProvider() {
  let calls = 0;
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [{ id: 'deepseek-chat' }] }));
        return;
      }
      let body = {};
      try { body = JSON.parse(raw); } catch (e) { /* answered as text */ }
      const messages = Array.isArray(body.messages) ? body.messages : [];
      const last = messages[messages.length - 1] || {};
      const chunk = (delta, finish = null) => 'data: ' + JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] }) + '\n\n';
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const wanted = Array.isArray(body.tools) && last.role === 'user' && /读 (\S+)/.exec(String(last.content));
      if (wanted) {
        const call = { index: 0, id: 'call_' + ++calls, type: 'function', function: { name: 'read_file', arguments: JSON.stringify({ path: wanted[1] }) } };
        res.write(chunk({ role: 'assistant', tool_calls: [call] }));
        res.write(chunk({}, 'tool_calls'));
      } else {
        for (let i = 0; i < 8; i++) res.write(chunk({ content: `第${i}段回答,${'内容'.repeat(40)} ${Math.random()}。` }));
        res.write(chunk({}, 'stop'));
      }
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ origin: 'http://127.0.0.1:' + server.address().port, close: () => new Promise((r) => server.close(r)) })));
}

// ---- Measures

function kib(text, field) {
  const m = new RegExp('^' + field + ':\\s+(\\d+) kB', 'm').exec(text);
  return m ? Number(m[1]) : 0;
}
function sample(pid) {
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return {
    rss: kib(rollup, 'Rss') / 1024,
    pss: kib(rollup, 'Pss') / 1024,
    anon: kib(rollup, 'Anonymous') / 1024,
    threads: Number(/^Threads:\s+(\d+)/m.exec(status)[1]),
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
  };
}
// Resident kB by what is mapped: each file by its path, anonymous memory as one entry.
function residentByMapping(pid) {
  const out = new Map();
  let name = '';
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) { name = head[1].startsWith('/') ? head[1] : '(anonymous)'; continue; }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss) out.set(name, (out.get(name) || 0) + Number(rss[1]));
  }
  return out;
}
// Where the resident memory of `a` exceeds that of `b`: the largest differences, in MB.
function residentDifference(a, b) {
  const names = new Set([...a.keys(), ...b.keys()]);
  const diffs = [...names].map((n) => [n, ((a.get(n) || 0) - (b.get(n) || 0)) / 1024]).filter(([, d]) => Math.abs(d) >= 0.1);
  diffs.sort((x, y) => Math.abs(y[1]) - Math.abs(x[1]));
  const files = diffs.filter(([n]) => n !== '(anonymous)').reduce((t, [, d]) => t + d, 0);
  return `files ${files.toFixed(1)} MB in all; ` + diffs.slice(0, 10).map(([n, d]) => `${path.basename(n)} ${d >= 0 ? '+' : ''}${d.toFixed(1)}`).join(', ');
}
// The median of a few samples a second apart (a late reply or the page's timers move one).
async function settledSample(pid) {
  await sleep(SETTLE_MS);
  const got = [];
  for (let i = 0; i < SAMPLES_AT_END; i++) { got.push(sample(pid)); await sleep(1000); }
  const out = {};
  for (const k of Object.keys(got[0])) out[k] = median(got.map((g) => g[k]));
  return out;
}

// ---- Driving the window

async function task(w, text) {
  await w.evaluate((t) => { document.getElementById('input').value = t; sendNow(); }, text);
  await w.waitFor(() => !S.busy, undefined, 120000);
}
async function openStored(w, id) {
  await w.evaluate((i) => openSession(i), id);
  await w.waitFor((i) => S.sessionId === i && !S.busy, id, 60000);
}
const closeSession = (w) => w.evaluate(() => newChat());

async function ready(w) {
  await w.waitFor(() => typeof S === 'object' && S.activated && !!document.querySelector('.hero') && !!document.querySelector('#sessions .sess'), undefined, 60000);
}

async function startWindow(dir, env) {
  const w = await openWindow(env);
  await ready(w);
  return w;
}

// One block of BLOCK tasks; gives how many ran.
async function block(w, data, b, left) {
  let ran = 0;
  const run = async (text) => { if (ran < left) { await task(w, text); ran++; } };
  const large = data.large[b % data.large.length];
  const file = data.files[b % data.files.length];
  await openStored(w, large);
  await run(`任务 ${b}a:读 ${file}`);
  await run(`任务 ${b}b:总结一下`);
  await closeSession(w);
  for (let i = 0; i < 6; i++) {
    if (i % 2 === 0) await closeSession(w);
    await run(i === 1 ? `快任务 ${b}.${i}:读 ${data.files[(b + 1) % data.files.length]}` : `快任务 ${b}.${i}`);
  }
  await openStored(w, data.small[b % data.small.length]);
  await run(`小会话任务 ${b}`);
  await run(`小会话任务 ${b} 再问`);
  if (b % 5 === 4) {
    // The small session just made goes, as the list's × does it.
    await closeSession(w);
    await w.evaluate(async () => { const list = await inv('sessions_list'); const s = list.find((x) => /^快任务/.test(x.title || '')); if (s) await inv('session_delete', { id: s.id }); });
  }
  await closeSession(w);
  return ran;
}

// The allocator's own account (malloc_stats, to the program's log), then its free pages given back.
function trimProbe(w, when) {
  const before = w.log().length;
  execFileSync('gdb', ['-p', String(w.pid), '-batch', '-ex', 'call (void)malloc_stats()', '-ex', 'call (int)malloc_trim(0)'], { stdio: 'ignore', timeout: 60000 });
  const stats = w.log().slice(before).split('\n').filter((l) => /^(Arena|system bytes|in use bytes|Total)/.test(l.trim()));
  const total = stats.findIndex((l) => l.startsWith('Total'));
  console.log(`malloc_stats ${when}: ${stats.filter((l) => l.startsWith('Arena')).length} arenas; ${stats.slice(total, total + 3).map((l) => l.trim()).join('; ')}`);
}

const row = (name, s) => `${name.padEnd(34)} RSS ${s.rss.toFixed(1).padStart(6)} MB | PSS ${s.pss.toFixed(1).padStart(6)} MB | anon ${s.anon.toFixed(1).padStart(6)} MB | ${String(s.threads).padStart(3)} threads | ${String(s.fds).padStart(3)} fds`;

if (!process.env.DISPLAY) throw new Error('bench/soak.mjs needs an X display');
const provider = await startProvider();
const { dir, env } = benchHome('pivora-bench-soak-', false);
fs.writeFileSync(path.join(dir, '.pivora/config.json'), JSON.stringify({ provider_id: 'deepseek', api_key: 'sk-bench', model: 'deepseek-chat', base_url: '', provider_label: 'DeepSeek' }), { mode: 0o600 });
env.PIVORA_ORIGIN_DEEPSEEK = provider.origin;
const data = prepareData(dir);
// A session's bytes on disk: its file, its folded messages and its pictures.
function sessionBytes(id) {
  const base = path.join(dir, '.pivora/sessions', id);
  const size = (f) => { try { return fs.statSync(f).size; } catch (e) { return 0; } };
  let n = size(base + '.json') + size(base + '.folded.jsonl');
  try { for (const f of fs.readdirSync(base + '.pictures')) n += size(path.join(base + '.pictures', f)); } catch (e) { /* none */ }
  return n;
}
const sizeMb = (ids) => ids.map((id) => (sessionBytes(id) / 1048576).toFixed(1)).join(', ');
console.log(`program memory over ${TASKS} tasks in one run: nproc ${os.cpus().length}, load ${os.loadavg()[0].toFixed(1)}, ${LARGE} large sessions of ${sizeMb(data.large)} MB, ${SMALL} small ones, compositing ${process.env.WEBKIT_DISABLE_COMPOSITING_MODE ? 'off' : 'on'}`);
let w = await startWindow(dir, env);
try {
  const start = await settledSample(w.pid);
  console.log(row('start', start));
  let done = 0;
  const t0 = Date.now();
  for (let b = 0; done < TASKS; b++) {
    done += await block(w, data, b, TASKS - done);
    if ((b + 1) % (SHORT ? 1 : 5) === 0 || done >= TASKS) {
      const s = sample(w.pid);
      console.log(row(`after ${done} tasks (large closed)`, s));
    }
  }
  const end = await settledSample(w.pid);
  const endMappings = residentByMapping(w.pid);
  console.log(row(`end of soak, settled`, end));
  console.log(`soak: ${((Date.now() - t0) / 1000).toFixed(0)} s, growth ${((end.rss - start.rss) / TASKS).toFixed(3)} MB RSS a task; large sessions now ${sizeMb(data.large)} MB (file, folded part and pictures)`);
  if (TRIM_PROBE) {
    trimProbe(w, 'at the end of the soak');
    console.log(row('end of soak, after malloc_trim(0)', await settledSample(w.pid)));
  }
  await w.close();
  w = await startWindow(dir, env);
  const fresh = await settledSample(w.pid);
  console.log(row('fresh start, same data', fresh));
  console.log(`resident at the end of the soak over the fresh start, by mapping (MB): ${residentDifference(endMappings, residentByMapping(w.pid))}`);
  // The same code once more as the soak ran it (its libraries' pages resident), without the soak.
  for (const id of data.large) await openStored(w, id);
  await closeSession(w);
  await task(w, `新开始的任务:读 ${data.files[0]}`);
  await task(w, '新开始的任务');
  await closeSession(w);
  const opened = await settledSample(w.pid);
  console.log(row('fresh start, large opened, 2 tasks', opened));
  if (TRIM_PROBE) trimProbe(w, 'after the fresh start');
  const diff = (a, b) => `${(a.rss - b.rss).toFixed(1)} MB RSS, ${(a.anon - b.anon).toFixed(1)} MB anonymous`;
  console.log(`end of soak - fresh start: ${diff(end, fresh)} (goal <= 10); against the fresh start that ran the same code once: ${diff(end, opened)}`);
} finally {
  await w.close();
  await provider.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
