// Streams a 20,000-character answer with headings, lists and code blocks into the page as 2,000
// "delta" events, in Chromium with the fake bridge or (--window) in the program's own window
// with the real bridge's delivery function, and prints the page's script time per delta (event
// handling and the render of the reply) near the start and the end, and the total.
//   node bench/page.mjs [--window] [runs]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium, openPage } from '../tests/page/harness.mjs';

const IN_WINDOW = process.argv.includes('--window');
const RUNS = Number(process.argv.slice(2).find((a) => /^\d+$/.test(a)) || 5);
const DELTAS = 2000;
const CHARS = 20000;

// A deterministic answer of exactly CHARS characters.
function answer() {
  const parts = [];
  for (let i = 0; parts.join('').length < CHARS; i++) {
    parts.push(`### 第 ${i} 部分\n`);
    parts.push(`这里是一段说明文字,包含 **重点** 和 \`inline_code_${i}\`,参见 https://example.com/doc/${i}。\n`);
    parts.push(`- 列表项 ${i}.1:检查 ~/Downloads 里的文件\n- 列表项 ${i}.2:统计大小\n* 列表项 ${i}.3:汇报结果\n`);
    parts.push('```python\n' + `for f in files_${i}:\n    print(f.name, f.size)\n` + '```\n\n');
  }
  return parts.join('').slice(0, CHARS);
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

const text = answer();
const step = CHARS / DELTAS;
const deltas = Array.from({ length: DELTAS }, (_, i) => text.slice(i * step, (i + 1) * step));

// Runs in the page: hands every delta to deliver (the fake bridge's emit in Chromium, the
// window's own delivery function in the program) and times the page's work for each.
async function streamDeltas({ ds, window: inWindow }) {
  const deliver = inWindow
    ? (d) => window.__pivoraDeliver([['e', 'pv', { type: 'delta', text: d }]])
    : (d) => window.__fake.emit({ type: 'delta', text: d });
  const out = [];
  for (const d of ds) {
    const t0 = performance.now();
    deliver(d);
    await Promise.resolve(); // the batch's render runs in the microtask queued before this one
    out.push(performance.now() - t0);
    await new Promise((res) => setTimeout(res, 0)); // let the page paint between events
  }
  return { times: out, rendered: document.querySelector('.bubble')._raw.length };
}

function summary(times, rendered) {
  if (rendered !== CHARS) throw new Error(`the reply holds ${rendered} characters, not ${CHARS}`);
  // Means, not medians: WebKit's clock ticks in whole milliseconds, and a mean of ticked
  // differences stays true where a median would round.
  const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
  return { first: mean(times.slice(0, 100)), last: mean(times.slice(-100)), total: times.reduce((a, b) => a + b, 0) };
}

const results = [];
let where;
if (IN_WINDOW) {
  // The program's window (WebKitGTK) with its real page and commands, set up as activated.
  const { openWindow } = await import('../tests/gui/ui/driver.mjs');
  for (let r = 0; r < RUNS; r++) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pivora-bench-page-'));
    fs.mkdirSync(path.join(home, '.pivora'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(home, '.pivora/config.json'),
      JSON.stringify({ provider_id: 'deepseek', api_key: 'sk-bench', model: 'deepseek-chat', base_url: 'http://127.0.0.1:9' }), { mode: 0o600 });
    const env = Object.assign({}, process.env, { HOME: home, PIVORA_HOME: path.join(home, '.pivora'), PIVORA_UPDATE_FEED_URL: '' });
    const w = await openWindow(env);
    await w.waitFor(() => S.activated === true && document.getElementById('activate').classList.contains('hidden'));
    const { times, rendered } = await w.evaluate(streamDeltas, { ds: deltas, window: true });
    results.push(summary(times, rendered));
    await w.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
  where = 'the program window (WebKitGTK)';
} else {
  const browser = await launchChromium();
  for (let r = 0; r < RUNS; r++) {
    const s = await openPage(browser, { clipboard: false });
    await s.page.waitForFunction(() => window.__fake.names().includes('check_update'));
    const { times, rendered } = await s.page.evaluate(streamDeltas, { ds: deltas, window: false });
    results.push(summary(times, rendered));
    await s.close();
  }
  where = 'Chromium ' + browser.version();
  await browser.close();
}

const f = (v) => v.toFixed(3);
console.log(`page stream: ${CHARS} characters in ${DELTAS} deltas, ${where}, nproc ${os.cpus().length}, medians of ${RUNS} runs`);
console.log(`script time per delta, mean of deltas 1-100:        ${f(median(results.map((x) => x.first)))} ms`);
console.log(`script time per delta, mean of deltas 1901-2000:    ${f(median(results.map((x) => x.last)))} ms (goal <= 4 ms)`);
console.log(`script time in total:                               ${f(median(results.map((x) => x.total)))} ms`);
