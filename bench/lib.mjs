// What the node benchmarks share: waits, medians, the processes of a program, a data folder.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

// pid and every process below it (WebKit's web and network processes included), each with its
// CPU time so far in clock ticks (user + system, /proc/<pid>/stat).
export function processTree(pid) {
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

// A home folder with an empty data folder, or (activated) one set up with a key for a provider
// nobody answers at; env is the environment that points the program at it.
export function benchHome(prefix, activated) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.mkdirSync(path.join(dir, '.pivora'), { recursive: true, mode: 0o700 });
  if (activated) {
    fs.writeFileSync(path.join(dir, '.pivora/config.json'),
      JSON.stringify({ provider_id: 'deepseek', api_key: 'sk-bench', model: 'deepseek-chat', base_url: 'http://127.0.0.1:9' }), { mode: 0o600 });
  }
  const env = Object.assign({}, process.env, { HOME: dir, PIVORA_HOME: path.join(dir, '.pivora'), PIVORA_UPDATE_FEED_URL: '' });
  return { dir, env };
}
