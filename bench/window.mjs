// Start-up of the window: the time from launch to the page's first command answered, and the
// memory (PSS) of the program with its web processes one second later, for the program (its
// window, page and commands, through the page host) beside a bare WebKitGTK window showing a
// small page. Medians of RUNS launches each, after one warm-up launch, taking turns, under the current X
// display with WebKit's compositing off.
// Then the program's first frames: from launch, the window is shot again and again (ImageMagick's
// import) from the moment it is viewable until the page has painted (a frame that is mostly the
// page's background #14110d with the page's marks on it): the times to the window's mapping and to
// that frame, and how many frames before it were of another colour (more than half of the window
// far from #14110d: a white or empty window).
//   node bench/window.mjs [runs]
// PIVORA_GUI_PAGE_HOST and BENCH_BARE_WINDOW name the two programs (default: the build folder).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { median, processTree, sleep } from './lib.mjs';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const RUNS = Number(process.argv[2] || 7);
const HOST = process.env.PIVORA_GUI_PAGE_HOST || path.join(ROOT, 'build/tests/pivora-gui-page-host');
const BARE = process.env.BENCH_BARE_WINDOW || path.join(ROOT, 'build/bench/bench-bare-window');

function pssKiB(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) sum += Number(m[1]);
    } catch (e) { /* gone */ }
  }
  return sum;
}

async function launch(program, env, answerFile) {
  fs.rmSync(answerFile, { force: true });
  const t0 = process.hrtime.bigint();
  const child = spawn(program, [], { env, stdio: 'ignore', detached: true });
  let exited = false;
  child.on('exit', () => { exited = true; });
  const end = Date.now() + 60000;
  while (!fs.existsSync(answerFile)) {
    if (exited || Date.now() > end) throw new Error(program + ' gave no first answer');
    await sleep(2);
  }
  const ms = Number(BigInt(fs.readFileSync(answerFile, 'utf8').trim()) - t0) / 1e6;
  await sleep(1000);
  const pids = [...processTree(child.pid).keys()];
  const kib = pssKiB(pids);
  for (const p of pids) { try { process.kill(p, 'SIGKILL'); } catch (e) { /* gone */ } }
  while (!exited) await sleep(10);
  return { ms, kib, processes: pids.length };
}

// One data folder per program, set up by a warm-up launch; then the two programs take turns, so
// that a change in the machine's load falls on both.
function prepare(name, program, extraEnv, envName) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pivora-bench-window-'));
  const answer = path.join(home, 'first-answer');
  const env = Object.assign({}, process.env, { HOME: home, WEBKIT_DISABLE_COMPOSITING_MODE: '1', [envName]: answer }, extraEnv(home));
  return { name, home, run: () => launch(program, env, answer), runs: [] };
}

if (!process.env.DISPLAY) throw new Error('bench/window.mjs needs an X display');
const subjects = [
  prepare('program (page host)', HOST, (home) => ({ PIVORA_HOME: path.join(home, '.pivora'), PIVORA_UPDATE_FEED_URL: '' }), 'PIVORA_GUI_FIRST_ANSWER'),
  prepare('bare WebKitGTK window', BARE, () => ({}), 'BENCH_FIRST_ANSWER'),
];
for (const s of subjects) await s.run();
for (let i = 0; i < RUNS; i++) for (const s of subjects) s.runs.push(await s.run());
const [program, bare] = subjects.map((s) => {
  fs.rmSync(s.home, { recursive: true, force: true });
  return { name: s.name, ms: median(s.runs.map((r) => r.ms)), mib: median(s.runs.map((r) => r.kib)) / 1024, processes: s.runs[0].processes };
});

// The share of a window's pixels far from the page's background, from one shot of it.
function offBackground(win, file) {
  try {
    execFileSync('import', ['-window', win, file], { stdio: 'ignore' });
    const share = execFileSync('convert', [file, '-fuzz', '12%', '-fill', 'black', '-opaque', '#14110d', '-fill', 'white',
      '+opaque', 'black', '-colorspace', 'gray', '-format', '%[fx:mean]', 'info:'], { encoding: 'utf8' });
    return Number(share);
  } catch (e) {
    return null; // not viewable yet, or gone
  }
}

async function firstFrames(home) {
  const env = Object.assign({}, process.env, { HOME: home, WEBKIT_DISABLE_COMPOSITING_MODE: '1', PIVORA_HOME: path.join(home, '.pivora'), PIVORA_UPDATE_FEED_URL: '' });
  const shot = path.join(home, 'frame.png');
  const t0 = process.hrtime.bigint();
  const ms = () => Number(process.hrtime.bigint() - t0) / 1e6;
  const child = spawn(HOST, [], { env, stdio: 'ignore', detached: true });
  let win = '';
  let mapped = null;
  let painted = null;
  const before = [];
  const end = Date.now() + 60000;
  while (painted === null && Date.now() < end) {
    if (!win) {
      try { win = execFileSync('xdotool', ['search', '--pid', String(child.pid), '--name', '皮沃'], { encoding: 'utf8' }).trim().split('\n')[0]; } catch (e) { win = ''; }
      if (!win) { await sleep(5); continue; }
    }
    if (mapped === null) {
      let viewable = false;
      try { viewable = execFileSync('xwininfo', ['-id', win], { encoding: 'utf8' }).includes('IsViewable'); } catch (e) { /* not yet */ }
      if (!viewable) { await sleep(5); continue; }
      mapped = ms();
    }
    const share = offBackground(win, shot);
    if (share === null) continue;
    if (share > 0.002 && share <= 0.5) painted = ms();
    else before.push(share);
  }
  for (const p of processTree(child.pid).keys()) { try { process.kill(p, 'SIGKILL'); } catch (e) { /* gone */ } }
  return { mapped, painted, frames: before.length, otherColour: before.filter((v) => v > 0.5).length };
}

const frameHome = fs.mkdtempSync(path.join(os.tmpdir(), 'pivora-bench-frames-'));
const frames = [];
for (let i = 0; i < RUNS; i++) frames.push(await firstFrames(frameHome));
fs.rmSync(frameHome, { recursive: true, force: true });

const f = (v) => v.toFixed(1);
console.log(`window start-up: medians of ${RUNS} launches after a warm-up, nproc ${os.cpus().length}, load ${os.loadavg()[0].toFixed(1)}, compositing off, display ${process.env.DISPLAY}`);
for (const r of [program, bare]) {
  console.log(`${r.name.padEnd(24)} first command answered ${f(r.ms).padStart(7)} ms   PSS after 1 s ${f(r.mib).padStart(7)} MiB (${r.processes} processes)`);
}
console.log(`ratio program / bare: time ${(program.ms / bare.ms).toFixed(2)}, memory ${(program.mib / bare.mib).toFixed(2)} (goal <= 1.1)`);
const done = frames.filter((r) => r.painted !== null);
console.log(`program's first frames (${RUNS} launches): window viewable ${f(median(done.map((r) => r.mapped)))} ms, page painted ${f(median(done.map((r) => r.painted)))} ms after launch;` +
  ` ${done.reduce((a, r) => a + r.frames, 0)} frames shot before the painted one, ${frames.reduce((a, r) => a + r.otherColour, 0)} of them of another colour; ${RUNS - done.length} launches never painted`);
