// Streams an answer with headings, lists and code blocks into the page as "delta" events of ten
// characters each, in Chromium with the fake bridge or (--window) in the program's own window with
// the real bridge's delivery function, and prints the page's script time per delta (event handling
// and the render of the reply) near the start and the end, and the total. Without --chars it
// runs both sizes: 20,000 and 200,000 characters.
//   node bench/page.mjs [--window] [--chars N] [runs]
import fs from 'node:fs';
import os from 'node:os';
import { launchChromium, openPage } from '../tests/page/harness.mjs';
import { benchHome, median } from './lib.mjs';

const args = process.argv.slice(2);
const IN_WINDOW = args.includes('--window');
const charsAt = args.indexOf('--chars');
const SIZES = charsAt >= 0 ? [Number(args[charsAt + 1])] : [20000, 200000];
const RUNS = Number(args.find((a, i) => /^\d+$/.test(a) && args[i - 1] !== '--chars') || 3);
const PIECE = 10;
const TIMED = 100; // deltas timed one by one at each end
const BATCH = 100; // deltas to a task between them

// A deterministic answer of exactly chars characters.
function answer(chars) {
  const parts = [];
  let length = 0;
  for (let i = 0; length < chars; i++) {
    const part = `### 第 ${i} 部分\n` +
      `这里是一段说明文字,包含 **重点** 和 \`inline_code_${i}\`,参见 https://example.com/doc/${i}。\n` +
      `- 列表项 ${i}.1:检查 ~/Downloads 里的文件\n- 列表项 ${i}.2:统计大小\n* 列表项 ${i}.3:汇报结果\n` +
      '```python\n' + `for f in files_${i}:\n    print(f.name, f.size)\n` + '```\n\n';
    parts.push(part);
    length += part.length;
  }
  return parts.join('').slice(0, chars);
}



// Runs in the page: hands every delta to deliver (the fake bridge's emit in Chromium, the
// window's own delivery function in the program) and times the page's work for each. The first
// and the last TIMED deltas come one to a task, with the page's turn to lay out and paint after
// each; the ones between come BATCH to a task, as a fast stream's do, so that the long answer is
// reached in the window too, where every turn paints the window in software (tens of ms).
async function streamDeltas({ ds, window: inWindow, timed, batch }) {
  const deliver = inWindow
    ? (d) => window.__pivoraDeliver([['e', 'pv', { type: 'delta', text: d }]])
    : (d) => window.__fake.emit({ type: 'delta', text: d });
  // A message, not a timer: timers are held back to 4 ms once nested.
  const turn = () => new Promise((res) => { const c = new MessageChannel(); c.port1.onmessage = res; c.port2.postMessage(0); });
  const first = [], last = [], layout = [];
  let total = 0;
  for (let i = 0; i < ds.length;) {
    const one = i < timed || i >= ds.length - timed;
    const end = one ? i + 1 : Math.min(i + batch, ds.length - timed);
    const t0 = performance.now();
    for (; i < end; i++) deliver(ds[i]);
    await Promise.resolve(); // the batch's render runs in the microtask queued before this one
    const t = performance.now() - t0;
    total += t;
    if (one) (end <= timed ? first : last).push(t);
    if (one && end > timed) {
      // The layout the delta leaves for the page's turn, forced here to time it.
      const l0 = performance.now();
      void document.body.offsetHeight;
      layout.push(performance.now() - l0);
    }
    await turn();
  }
  return { first, last, layout, total, rendered: document.querySelector('.bubble')._raw.length };
}

function summary({ first, last, layout, total, rendered }, chars) {
  if (rendered !== chars) throw new Error(`the reply holds ${rendered} characters, not ${chars}`);
  // Means, not medians: WebKit's clock ticks in whole milliseconds, and a mean of ticked
  // differences stays true where a median would round.
  const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
  return { first: mean(first), last: mean(last), layout: mean(layout), total };
}

const deltasOf = (chars) => {
  const text = answer(chars);
  return Array.from({ length: Math.ceil(chars / PIECE) }, (_, i) => text.slice(i * PIECE, (i + 1) * PIECE));
};

async function runSize(chars) {
  const results = [];
  let where;
  if (IN_WINDOW) {
    // The program's window (WebKitGTK) with its real page and commands, set up as activated.
    const { openWindow } = await import('../tests/gui/ui/driver.mjs');
    for (let r = 0; r < RUNS; r++) {
      const { dir: home, env } = benchHome('pivora-bench-page-', true);
      const w = await openWindow(env);
      await w.waitFor(() => S.activated === true && document.getElementById('activate').classList.contains('hidden'));
      results.push(summary(await w.evaluate(streamDeltas, { ds: deltasOf(chars), window: true, timed: TIMED, batch: BATCH }), chars));
      await w.close();
      fs.rmSync(home, { recursive: true, force: true });
    }
    where = 'the program window (WebKitGTK)';
  } else {
    const browser = await launchChromium();
    for (let r = 0; r < RUNS; r++) {
      const s = await openPage(browser, { clipboard: false });
      await s.page.waitForFunction(() => window.__fake.names().includes('check_update'));
      results.push(summary(await s.page.evaluate(streamDeltas, { ds: deltasOf(chars), window: false, timed: TIMED, batch: BATCH }), chars));
      await s.close();
    }
    where = 'Chromium ' + browser.version();
    await browser.close();
  }
  const deltas = Math.ceil(chars / PIECE);
  const f = (v) => v.toFixed(3);
  console.log(`page stream: ${chars} characters in ${deltas} deltas (${BATCH} to a task between the first and last ${TIMED}), ${where}, nproc ${os.cpus().length}, medians of ${RUNS} runs`);
  console.log(`  script time per delta, mean of the first 100 deltas: ${f(median(results.map((x) => x.first)))} ms`);
  console.log(`  script time per delta, mean of the last 100 deltas:  ${f(median(results.map((x) => x.last)))} ms (goal <= 2 ms)`);
  console.log(`  layout after a delta, mean of the last 100 (not script time): ${f(median(results.map((x) => x.layout)))} ms`);
  console.log(`  script time in total:                               ${f(median(results.map((x) => x.total)))} ms`);
}

for (const chars of SIZES) await runSize(chars);
