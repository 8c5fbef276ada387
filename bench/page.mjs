// Streams a 20,000-character answer with headings, lists and code blocks into the page as 2,000
// "delta" events, in Chromium with the fake bridge, and prints the page's script time per delta
// (event handling and the full re-render of the reply) near the start and the end, and the total.
//   node bench/page.mjs [runs]
import os from 'node:os';
import { launchChromium, openPage } from '../tests/page/harness.mjs';

const RUNS = Number(process.argv[2] || 5);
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

const browser = await launchChromium();
const results = [];
for (let r = 0; r < RUNS; r++) {
  const s = await openPage(browser, { clipboard: false });
  await s.page.waitForFunction(() => window.__fake.names().includes('check_update'));
  const times = await s.page.evaluate(async (ds) => {
    const out = [];
    for (const d of ds) {
      const t0 = performance.now();
      window.__fake.emit({ type: 'delta', text: d });
      await Promise.resolve(); // the batch's render runs in the microtask queued before this one
      out.push(performance.now() - t0);
      await new Promise((res) => setTimeout(res, 0)); // let the browser paint between events
    }
    return out;
  }, deltas);
  const rendered = await s.page.evaluate(() => document.querySelector('.bubble')._raw.length);
  if (rendered !== CHARS) throw new Error(`the reply holds ${rendered} characters, not ${CHARS}`);
  results.push({
    first: median(times.slice(0, 100)),
    last: median(times.slice(-100)),
    total: times.reduce((a, b) => a + b, 0),
  });
  await s.close();
}
await browser.close();

const f = (v) => v.toFixed(3);
console.log(`page stream: ${CHARS} characters in ${DELTAS} deltas, Chromium ${browser.version ? browser.version() : ''}, nproc ${os.cpus().length}, ${RUNS} runs`);
console.log(`script time per delta, median of deltas 1-100:      ${f(median(results.map((x) => x.first)))} ms`);
console.log(`script time per delta, median of deltas 1901-2000:  ${f(median(results.map((x) => x.last)))} ms (goal <= 4 ms)`);
console.log(`script time in total, median over runs:             ${f(median(results.map((x) => x.total)))} ms`);
