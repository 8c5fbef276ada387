// What the end-to-end page tests run against: a loopback model provider speaking the
// OpenAI-compatible API, and the commands' test host as a child process.
import http from 'node:http';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const GOOD_KEY = 'sk-e2e-good';

// Answers by the last message: a tool result gets a closing text, a user text picks a script.
function script(body) {
  const msgs = Array.isArray(body.messages) ? body.messages : [];
  const last = msgs[msgs.length - 1] || {};
  const text = typeof last.content === 'string' ? last.content : JSON.stringify(last.content || '');
  if (!Array.isArray(body.tools)) return { text: ['桌面整理'] };
  if (last.role === 'tool') {
    const asked = [...msgs].reverse().find((m) => m.role === 'assistant' && m.tool_calls);
    const name = asked ? asked.tool_calls[0].function.name : '';
    return { text: name === 'trash_path' ? ['挪进回收站', '了。'] : ['目录里有', '这些文件。'] };
  }
  if (text.includes('列目录')) return { tool: { name: 'list_dir', args: { path: '~' } }, text: ['我先看看目录。'] };
  if (text.includes('删文件')) return { tool: { name: 'trash_path', args: { path: '~/doomed.txt' } } };
  // A removal behind 3,000 blank braille cells, past where a card's box would show it.
  if (text.includes('藏起来')) return { tool: { name: 'run_shell', args: { command: "ls '" + '\u2800'.repeat(3000) + "'; rm -rf ~/Documents" } } };
  if (text.includes('慢慢说')) return { text: Array.from({ length: 300 }, (_, i) => `第${i}句。`), gap: 100 };
  return { text: ['你好', ',我是', '测试模型。'] };
}

// extra(body), when given, answers first: a plan as script gives one, or nothing to leave the
// request to script.
export function startProvider(extra) {
  const requests = [];
  let callNo = 0;
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => { raw += c; });
    req.on('end', async () => {
      const auth = req.headers.authorization || '';
      requests.push({ method: req.method, url: req.url, auth });
      if (auth !== 'Bearer ' + GOOD_KEY) {
        res.writeHead(401, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'invalid api key' } }));
        return;
      }
      if (req.method === 'GET' && req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [{ id: 'deepseek-chat' }, { id: 'deepseek-reasoner' }] }));
        return;
      }
      let body = {};
      try { body = JSON.parse(raw); } catch (e) { /* answered below */ }
      const plan = (extra && extra(body)) || script(body);
      const id = 'cmpl-' + ++callNo;
      const chunk = (delta, finish = null) => 'data: ' + JSON.stringify({ id, object: 'chat.completion.chunk',
        choices: [{ index: 0, delta, finish_reason: finish }] }) + '\n\n';
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      let gone = false;
      res.on('close', () => { gone = true; });
      for (const t of plan.text || []) {
        if (gone) return;
        res.write(chunk({ content: t }));
        await new Promise((r) => setTimeout(r, plan.gap || 5));
      }
      if (plan.tool) {
        res.write(chunk({ tool_calls: [{ index: 0, id: 'call_' + callNo, type: 'function',
          function: { name: plan.tool.name, arguments: JSON.stringify(plan.tool.args) } }] }));
      }
      res.write(chunk({}, plan.tool ? 'tool_calls' : 'stop'));
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ origin: 'http://127.0.0.1:' + server.address().port, requests, close: () => new Promise((r) => server.close(r)) });
  }));
}

// A bare repository <root>/repos/<owner>/<name>.git, reached as https://github.com/<owner>/<name>
// through a test-only git configuration.
export function makeSkillRepo(root, owner, name, files) {
  const src = path.join(root, 'src-' + name);
  for (const [p, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(src, p)), { recursive: true });
    fs.writeFileSync(path.join(src, p), content);
  }
  const env = gitEnv(root);
  execFileSync('git', ['init', '-q', src], { env });
  execFileSync('git', ['-C', src, 'add', '-A'], { env });
  execFileSync('git', ['-C', src, 'commit', '-qm', 'init'], { env });
  fs.mkdirSync(path.join(root, 'repos', owner), { recursive: true });
  execFileSync('git', ['clone', '-q', '--bare', src, path.join(root, 'repos', owner, name + '.git')], { env });
}

export function gitEnv(root) {
  const config = path.join(root, 'gitconfig');
  if (!fs.existsSync(config)) {
    fs.writeFileSync(config, `[url "file://${path.join(root, 'repos')}/"]\n\tinsteadOf = https://github.com/\n` +
      '[user]\n\tname = t\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n');
  }
  const env = Object.assign({}, process.env, { GIT_CONFIG_GLOBAL: config, GIT_CONFIG_NOSYSTEM: '1' });
  delete env.GIT_DIR;
  delete env.GIT_WORK_TREE;
  delete env.PIVORA_ORIGIN_GIT;
  return env;
}

// Starts the host over the given page with its own data folder; resolves with its address.
export function startHost(hostBin, page, env) {
  const child = spawn(hostBin, [page], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let line = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error('host ended with ' + code)));
    child.stdout.on('data', (d) => {
      line += d;
      const nl = line.indexOf('\n');
      if (nl < 0) return;
      const hello = JSON.parse(line.slice(0, nl));
      resolve({ url: hello.url, child, stop: () => new Promise((r) => { child.removeAllListeners('exit'); child.on('exit', r); child.kill('SIGTERM'); }) });
    });
  });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}
