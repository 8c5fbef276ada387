// The program as the README's run command builds it, in a fresh folder of its own (the test
// build, which builds every target, cannot stand in for it): every helper it runs is there, a
// shell command given through its window runs, and the install and uninstall lines hold.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { GOOD_KEY, startProvider, tempDir } from '../../page/e2e_support.mjs';
import { PAGE_HOST, ROOT, cannotRun, until, x } from '../ui/driver.mjs';

const CLOSER = path.join(path.dirname(PAGE_HOST), 'close-window');
const HELPERS = fs.readdirSync(path.join(ROOT, 'src/platform/programs'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One run_shell, then an answer that repeats what it printed.
function echoTask(body) {
  const msgs = Array.isArray(body.messages) ? body.messages : [];
  const last = msgs[msgs.length - 1] || {};
  if (!Array.isArray(body.tools)) return undefined;
  if (last.role === 'tool') return { text: ['命令输出了:', String(last.content)] };
  return { tool: { name: 'run_shell', args: { command: 'echo hi' } } };
}

describe('the program that the run command builds', { skip: cannotRun() }, () => {
  let work, build, provider;

  before(() => {
    work = tempDir('pivora-release-');
    build = path.join(work, 'build-release');
    // The run command's own build step; at most four compilers on a shared machine.
    const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL || String(Math.min(4, os.cpus().length));
    execFileSync(path.join(ROOT, 'scripts/lib/build-release'), [build], {
      env: Object.assign({}, process.env, { CMAKE_BUILD_PARALLEL_LEVEL: jobs }),
      stdio: ['ignore', 'ignore', 'inherit'],
      timeout: 1500000,
    });
  });

  after(async () => {
    if (provider) await provider.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('holds the program and every helper beside it', () => {
    assert.ok(HELPERS.includes('pivora-keeper') && HELPERS.includes('pivora-screenshot'), HELPERS.join(' '));
    for (const name of ['pivora', ...HELPERS]) assert.ok(fs.existsSync(path.join(build, name)), name + ' was not built');
  });

  test('runs a shell command that its model asks for', async () => {
    provider = await startProvider(echoTask);
    const home = path.join(work, 'home');
    const data = path.join(home, '.pivora');
    fs.mkdirSync(data, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ provider_id: 'deepseek', api_key: GOOD_KEY,
      model: 'deepseek-chat', base_url: '', provider_label: 'DeepSeek' }, null, 2), { mode: 0o600 });
    const env = Object.assign({}, process.env, {
      HOME: home, PIVORA_HOME: data, PIVORA_ORIGIN_DEEPSEEK: provider.origin, PIVORA_UPDATE_FEED_URL: '',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    });
    delete env.USERPROFILE;
    const log = fs.openSync(path.join(work, 'app.log'), 'w');
    const app = spawn(path.join(build, 'pivora'), [], { env, stdio: ['ignore', log, log], detached: true });
    let exited = null;
    // A signal's name when the program was killed, so that a crash on the way out reads as one.
    app.on('exit', (code, signal) => { exited = code === null ? signal : code; });
    const appLog = () => fs.readFileSync(path.join(work, 'app.log'), 'utf8').slice(-4000);
    try {
      const win = await until('the window', () => {
        try { return x('xdotool', 'search', '--onlyvisible', '--pid', String(app.pid), '--name', '^皮沃$').split('\n')[0]; } catch (e) { return ''; }
      }, 60000);
      const trace = () => (fs.existsSync(path.join(data, 'trace.jsonl')) ? fs.readFileSync(path.join(data, 'trace.jsonl'), 'utf8') : '');
      // Typed again until the page has taken it (it may still be loading), never once it has.
      await until('the task to start', async () => {
        x('xdotool', 'windowfocus', '--sync', win, 'type', '--delay', '20', 'hello');
        x('xdotool', 'key', 'Return');
        const end = Date.now() + 10000;
        while (Date.now() < end && !trace().includes('"kind":"user"')) await sleep(100);
        return trace().includes('"kind":"user"');
      }, 90000);
      const result = await until('the command\'s result', () => {
        for (const f of fs.readdirSync(path.join(data, 'sessions')).filter((n) => n.endsWith('.json'))) {
          const s = JSON.parse(fs.readFileSync(path.join(data, 'sessions', f), 'utf8'));
          const tool = s.msgs.find((m) => m.role === 'tool');
          if (tool) return tool.content;
        }
        return '';
      }, 90000);
      assert.equal(result, 'hi\n[exit=0]');
      x(CLOSER, win);
      await until('the program to quit', () => exited !== null, 60000).catch((e) => {
        throw new Error(e.message + '\n' + appLog());
      });
      assert.equal(exited, 0, appLog());
    } finally {
      if (exited === null) try { process.kill(-app.pid, 'SIGKILL'); } catch (e) { /* gone */ }
      fs.closeSync(log);
    }
  });

  test('installs with its helpers and a manifest that uninstalls it', () => {
    const prefix = path.join(work, 'prefix');
    execFileSync('cmake', ['--install', build, '--prefix', prefix], { stdio: ['ignore', 'ignore', 'inherit'] });
    const listed = fs.readFileSync(path.join(build, 'install_manifest.txt'), 'utf8').split('\n').filter(Boolean).sort();
    const wanted = [...['pivora', ...HELPERS].map((n) => 'bin/' + n), 'share/applications/pivora.desktop',
      ...['32x32', '128x128', '256x256'].map((s) => `share/icons/hicolor/${s}/apps/pivora.png`)];
    assert.deepEqual(listed, wanted.map((p) => path.join(prefix, p)).sort());
    for (const f of listed) assert.ok(fs.existsSync(f), f);
    // README's uninstall line.
    execFileSync('sh', ['-c', 'xargs rm -f < "$1"', 'sh', path.join(build, 'install_manifest.txt')]);
    for (const f of listed) assert.ok(!fs.existsSync(f), f + ' stayed');
  });
});
