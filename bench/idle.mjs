// CPU used by the program while nobody touches it: the page host (the program's window, page and
// commands) with all its processes (WebKit's web and network processes included), over 30 s on
// the key screen and on the chat screen, first visible and focused, then hidden as Alt+G hides
// it. Prints the share of one core; medians of the runs. Needs an X display.
//   node bench/idle.mjs [runs] [seconds]
import fs from 'node:fs';
import os from 'node:os';
import { openWindow } from '../tests/gui/ui/driver.mjs';
import { benchHome, median, processTree, sleep } from './lib.mjs';

const RUNS = Number(process.argv[2] || 1);
const SECONDS = Number(process.argv[3] || 30);
const SETTLE_MS = 12000; // start-up work, then the page at rest (motion rests a few seconds after the last input, the caret's blink after GTK's 10 s)
const TICK = 100; // clock ticks per second of /proc/<pid>/stat

// Share of one core (percent) used by the tree of pid over the next SECONDS.
async function measure(pid) {
  const before = processTree(pid);
  const t0 = process.hrtime.bigint();
  await sleep(SECONDS * 1000);
  const after = processTree(pid);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  let ticks = 0;
  for (const [p, t] of after) ticks += t - (before.get(p) || 0);
  return { percent: (100 * ticks) / TICK / seconds, processes: after.size };
}

async function runScreen(name, activated) {
  const { dir, env } = benchHome('pivora-bench-idle-', activated);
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
console.log(`idle CPU of the program and its processes, ${SECONDS} s each, nproc ${os.cpus().length}, medians of ${RUNS} runs (goal: visible < 1 %, hidden < 1 %)`);
for (const [n, s] of results) {
  console.log(`  ${n.padEnd(12)} visible ${f(median(s.visible))} % of a core | hidden ${f(median(s.hidden))} % of a core | ${s.processes} processes | ${s.states}`);
}
