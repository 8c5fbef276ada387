// CPU used by the program while nobody touches it: the page host (the program's window, page and
// commands) with all its processes (WebKit's web and network processes included), over 30 s on
// the key screen and on the chat screen, first visible and focused, then hidden as Alt+G hides
// it. Prints the share of one core; medians of the runs. Needs an X display.
//   node bench/idle.mjs [runs] [seconds]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openWindow } from '../tests/gui/ui/driver.mjs';

const RUNS = Number(process.argv[2] || 1);
const SECONDS = Number(process.argv[3] || 30);
const SETTLE_MS = 10000; // start-up work, then the page at rest (motion rests a few seconds after the last input)
const TICK = 100; // clock ticks per second of /proc/<pid>/stat

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

// Every process below pid, with its CPU time so far in clock ticks.
function cpuTicks(pid) {
  const stat = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
      stat.set(Number(d), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) });
    } catch (e) { /* gone */ }
  }
  const out = new Map([[pid, stat.get(pid)?.ticks || 0]]);
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    for (const [c, v] of stat) if (v.ppid === p && !out.has(c)) { out.set(c, v.ticks); queue.push(c); }
  }
  return out;
}

// Share of one core (percent) used by the tree of pid over the next SECONDS.
async function measure(pid) {
  const before = cpuTicks(pid);
  const t0 = process.hrtime.bigint();
  await sleep(SECONDS * 1000);
  const after = cpuTicks(pid);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  let ticks = 0;
  for (const [p, t] of after) ticks += t - (before.get(p) || 0);
  return { percent: (100 * ticks) / TICK / seconds, processes: after.size };
}

function home(activated) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pivora-bench-idle-'));
  fs.mkdirSync(path.join(dir, '.pivora'), { recursive: true, mode: 0o700 });
  if (activated) {
    fs.writeFileSync(path.join(dir, '.pivora/config.json'),
      JSON.stringify({ provider_id: 'deepseek', api_key: 'sk-bench', model: 'deepseek-chat', base_url: 'http://127.0.0.1:9' }), { mode: 0o600 });
  }
  return dir;
}

async function runScreen(name, activated) {
  const dir = home(activated);
  const env = Object.assign({}, process.env, { HOME: dir, PIVORA_HOME: path.join(dir, '.pivora'), PIVORA_UPDATE_FEED_URL: '' });
  const w = await openWindow(env);
  try {
    await w.waitFor((on) => S.activated === on && document.getElementById('activate').classList.contains('hidden') === on, activated);
    w.focus();
    await sleep(SETTLE_MS);
    const seen = () => w.evaluate(() => document.visibilityState + (document.hasFocus() ? ', focused' : ', unfocused'));
    const shown = await seen();
    const visible = await measure(w.pid);
    visible.state = shown;
    await w.evaluate(() => inv('plugin:window|hide'));
    await sleep(SETTLE_MS);
    const hidden = await measure(w.pid);
    hidden.state = await seen();
    return { name, visible, hidden };
  } finally {
    await w.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (!process.env.DISPLAY) throw new Error('bench/idle.mjs needs an X display');
const screens = [['key screen', false], ['chat screen', true]];
const results = new Map(screens.map(([n]) => [n, { visible: [], hidden: [], processes: 0, states: '' }]));
for (let r = 0; r < RUNS; r++) {
  for (const [n, activated] of screens) {
    const got = await runScreen(n, activated);
    const slot = results.get(n);
    slot.visible.push(got.visible.percent);
    slot.hidden.push(got.hidden.percent);
    slot.processes = got.visible.processes;
    slot.states = `page ${got.visible.state} / ${got.hidden.state}`;
  }
}
const f = (v) => v.toFixed(2).padStart(6);
console.log(`idle CPU of the program and its processes, ${SECONDS} s each, nproc ${os.cpus().length}, medians of ${RUNS} runs (goal: visible < 5 %, hidden < 1 %)`);
for (const [n, s] of results) {
  console.log(`  ${n.padEnd(12)} visible ${f(median(s.visible))} % of a core | hidden ${f(median(s.hidden))} % of a core | ${s.processes} processes | ${s.states}`);
}
