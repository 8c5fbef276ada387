// Growth of WebKit's web process over many short tasks in the program's own window (page host,
// real bridge and commands, a loopback provider that streams DELTAS pieces of text a task): its
// PSS after the page is up, then every STEP tasks, and the growth per task over the second half
// (the first tasks warm caches that stay). With --clear the chat is emptied (a new session)
// every 10 tasks, so that what stays is what the bridge keeps rather than the page's own items.
// Then RELOADS replies of about 1 MB each (session_load of stored sessions that all differ), which
// the page receives and drops, and the growth per reply: the bridge's own cost.
//   node bench/bridge.mjs [--clear] [tasks] [deltas]
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openWindow } from '../tests/gui/ui/driver.mjs';
import { benchHome, processTree, sleep } from './lib.mjs';

const CLEAR = process.argv.includes('--clear');
const nums = process.argv.slice(2).filter((a) => /^\d+$/.test(a)).map(Number);
const TASKS = nums[0] || 70;
const DELTAS = nums[1] || 40;
const STEP = 10;
const RELOADS = 20;

function startProvider() {
  let chats = 0;
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => { raw += c; });
    req.on('end', async () => {
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [{ id: 'deepseek-chat' }] }));
        return;
      }
      const n = ++chats;
      const chunk = (delta, finish = null) => 'data: ' + JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] }) + '\n\n';
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      for (let i = 0; i < DELTAS; i++) {
        res.write(chunk({ content: `第${n}次回答的第${i}段,带一个独一无二的数 ${Math.random()}。` }));
        await sleep(2);
      }
      res.write(chunk({}, 'stop'));
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ origin: 'http://127.0.0.1:' + server.address().port, close: () => new Promise((r) => server.close(r)) })));
}

// PSS in KiB of the web processes below pid.
function webPss(pid) {
  let sum = 0;
  for (const p of processTree(pid).keys()) {
    try {
      if (!fs.readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) sum += Number(m[1]);
    } catch (e) { /* gone */ }
  }
  return sum;
}

// Stored sessions of about 1 MB of text each, different in every message.
function storeBigSessions(dir) {
  for (let k = 1; k <= RELOADS; k++) storeBigSession(dir, 's' + k);
}
function storeBigSession(dir, id) {
  const msgs = [];
  for (let i = 0; i < 200; i++) {
    msgs.push({ role: 'user', content: `问题 ${i} ${Math.random()}`, tool_calls: [], tool_call_id: '', images: [] });
    msgs.push({ role: 'assistant', content: `回答 ${i} ` + 'x'.repeat(5000) + Math.random(), tool_calls: [], tool_call_id: '', images: [] });
  }
  fs.mkdirSync(path.join(dir, '.pivora/sessions'), { recursive: true });
  fs.writeFileSync(path.join(dir, `.pivora/sessions/${id}.json`), JSON.stringify({ id, title: '大会话', created: '2025-01-01 10:00', msgs, plan: [] }), { mode: 0o600 });
}

async function measure() {
  const provider = await startProvider();
  const { dir, env } = benchHome('pivora-bench-bridge-', false);
  fs.writeFileSync(path.join(dir, '.pivora/config.json'), JSON.stringify({ provider_id: 'deepseek', api_key: 'sk-bench', model: 'deepseek-chat', base_url: '', provider_label: 'DeepSeek' }), { mode: 0o600 });
  storeBigSessions(dir);
  env.PIVORA_ORIGIN_DEEPSEEK = provider.origin;
  const w = await openWindow(env);
  const samples = [];
  let reloads = [];
  try {
    await w.waitFor(() => typeof S === 'object' && S.activated && !!document.querySelector('.hero'), undefined, 60000);
    await sleep(2000);
    samples.push([0, webPss(w.pid)]);
    for (let i = 0; i < TASKS; i++) {
      // The page's own sending path (its busy state and bubble), without the X server's keys.
      await w.evaluate((k) => { document.getElementById('input').value = '第' + k + '个任务'; window.__done = false; sendNow(); }, i);
      await w.waitFor(() => !S.busy, undefined, 60000);
      if (CLEAR && (i + 1) % 10 === 0) await w.evaluate(() => newChat());
      if ((i + 1) % STEP === 0) samples.push([i + 1, webPss(w.pid)]);
    }
    const before = webPss(w.pid);
    for (let i = 1; i <= RELOADS; i++) {
      await w.evaluate(async (k) => { const rec = await inv('session_load', { id: 's' + k }); return rec.msgs.length; }, i);
    }
    await sleep(1000);
    reloads = [before, webPss(w.pid)];
  } finally {
    await w.close();
    await provider.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return { samples, reloads };
}

if (!process.env.DISPLAY) throw new Error('bench/bridge.mjs needs an X display');
console.log(`web process over ${TASKS} short tasks of ${DELTAS} deltas${CLEAR ? ', chat emptied every 10' : ''}: nproc ${os.cpus().length}, load ${os.loadavg()[0].toFixed(1)}, compositing ${process.env.WEBKIT_DISABLE_COMPOSITING_MODE ? 'off' : 'on'}`);
const { samples, reloads } = await measure();
for (const [n, kib] of samples) console.log(`after ${String(n).padStart(3)} tasks: PSS ${(kib / 1024).toFixed(1)} MB`);
const half = samples[Math.floor(samples.length / 2)];
const last = samples[samples.length - 1];
console.log(`growth per task, tasks ${half[0]}-${last[0]}: ${((last[1] - half[1]) / (last[0] - half[0])).toFixed(0)} KB (goal <= 200)`);
console.log(`growth per task, all: ${((last[1] - samples[0][1]) / last[0]).toFixed(0)} KB`);
console.log(`${RELOADS} replies of 1 MB: PSS ${(reloads[0] / 1024).toFixed(1)} -> ${(reloads[1] / 1024).toFixed(1)} MB, ${((reloads[1] - reloads[0]) / RELOADS).toFixed(0)} KB a reply`);
