// The page in the program's own window, where what the user sees depends on the pointer and on
// the window's life: deleting from the session list with a double click, the row of a command
// that failed, and an answer that closing the window stopped, as it shows when it is reopened.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { GOOD_KEY, startProvider, tempDir } from '../../page/e2e_support.mjs';
import { PAGE_HOST, ROOT, cannotRun, openWindow, x } from './driver.mjs';

const SHOTS = process.env.PIVORA_WINDOW_SHOTS || path.join(ROOT, 'build/window-shots');
const CLOSER = path.join(path.dirname(PAGE_HOST), 'close-window');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A run_shell that fails the way a refused install does, then a closing word.
function failingCommand(body) {
  const msgs = Array.isArray(body.messages) ? body.messages : [];
  const last = msgs[msgs.length - 1] || {};
  if (!Array.isArray(body.tools)) return undefined;
  if (last.role === 'tool' && String(last.content).includes('[exit=2]')) return { text: ['没装上。'] };
  if (String(last.content).includes('装软件')) {
    return { tool: { name: 'run_shell', args: { command: 'echo 装不上 >&2; exit 2' } } };
  }
  return undefined;
}

function writeSession(dir, id, title, when) {
  const file = path.join(dir, id + '.json');
  const msg = { role: 'user', content: title, tool_calls: [], tool_call_id: '', images: [] };
  fs.writeFileSync(file, JSON.stringify({ id, title, created: '2026-01-01 10:00', msgs: [msg], plan: [] }), { mode: 0o600 });
  fs.utimesSync(file, when, when);
}

describe('rows of the page in the program window', { skip: cannotRun() }, () => {
  let provider, w, work, home, env;
  const data = () => path.join(home, '.pivora');
  const sessionFiles = () => fs.readdirSync(path.join(data(), 'sessions')).filter((f) => /^s\d+\.json$/.test(f)).sort();
  const idle = () => w.waitFor(() => !S.busy && document.getElementById('send').title === '发送');
  const send = async (text) => {
    await w.click('#input');
    await w.evaluate((t) => {
      const input = document.getElementById('input');
      input.value = t;
      input.dispatchEvent(new Event('input'));
    }, text);
    w.key('Return');
    await w.waitFor((t) => [...document.querySelectorAll('.msg.user .b')].some((e) => e.textContent === t), text);
  };

  before(async () => {
    work = tempDir('pivora-rows-');
    home = path.join(work, 'home');
    fs.mkdirSync(path.join(data(), 'sessions'), { recursive: true, mode: 0o700 });
    provider = await startProvider(failingCommand);
    fs.writeFileSync(path.join(data(), 'config.json'), JSON.stringify({ provider_id: 'deepseek', api_key: GOOD_KEY,
      model: 'deepseek-chat', base_url: '', provider_label: 'DeepSeek' }, null, 2), { mode: 0o600 });
    const now = Date.now() / 1000;
    ['一', '二', '三', '四'].forEach((n, i) => writeSession(path.join(data(), 'sessions'), 's' + (100 + i), '对话' + n, now - 100 * (i + 1)));
    env = Object.assign({}, process.env, {
      HOME: home, PIVORA_HOME: data(), PIVORA_ORIGIN_DEEPSEEK: provider.origin,
      PIVORA_ORIGIN_QWEN: 'http://127.0.0.1:9', PIVORA_ORIGIN_ARK: 'http://127.0.0.1:9',
      PIVORA_ORIGIN_OPENAI: 'http://127.0.0.1:9', PIVORA_ORIGIN_ANTHROPIC: 'http://127.0.0.1:9',
      PIVORA_UPDATE_FEED_URL: '',
    });
    delete env.USERPROFILE;
    w = await openWindow(env, { shots: SHOTS });
    await w.waitFor(() => document.querySelectorAll('.sess').length === 4 && !!document.querySelector('.hero'));
  });

  after(async () => {
    if (w) await w.close();
    if (provider) await provider.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('a double click on a conversation\'s × deletes that one alone, and so does a click there after the redraw', async () => {
    const titles = () => w.evaluate(() => [...document.querySelectorAll('.sess:not(.gone) .ttl')].map((e) => e.textContent));
    assert.deepEqual(await titles(), ['对话一', '对话二', '对话三', '对话四']);
    await w.evaluate(() => { document.querySelectorAll('.sess .del')[1].id = 'second-del'; });
    const at = await w.evaluate(() => {
      const b = document.getElementById('second-del').getBoundingClientRect();
      return { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) };
    });
    w.focus();
    x('xdotool', 'mousemove', '--window', w.win, String(at.x), String(at.y));
    x('xdotool', 'click', '--repeat', '2', '--delay', '150', '1');
    const deadline = Date.now() + 20000;
    while (sessionFiles().includes('s101.json') && Date.now() < deadline) await sleep(50);
    await sleep(500);
    assert.deepEqual(sessionFiles(), ['s100.json', 's102.json', 's103.json'], 'the double click deleted one conversation');
    // Where the list used to be redrawn under the pointer, a click at the same spot 2 s later.
    await sleep(2000);
    x('xdotool', 'click', '1');
    await sleep(1000);
    await w.shot('deleted-row-kept');
    assert.deepEqual(sessionFiles(), ['s100.json', 's102.json', 's103.json'], 'one conversation deleted');
    assert.deepEqual(await titles(), ['对话一', '对话三', '对话四']);
    assert.equal(await w.evaluate(() => document.querySelectorAll('.sess').length), 4, 'the rows below kept their places');

    // The pointer leaves the list: it is drawn again without the deleted one.
    x('xdotool', 'mousemove', '--window', w.win, '600', '300');
    await w.waitFor(() => document.querySelectorAll('.sess').length === 3 && !document.querySelector('.sess.gone'));
    assert.deepEqual(await titles(), ['对话一', '对话三', '对话四']);
    x('xdotool', 'mousemove', '--window', w.win, String(at.x), String(at.y), 'click', '1');
    while (sessionFiles().includes('s102.json') && Date.now() < deadline + 20000) await sleep(50);
    assert.deepEqual(sessionFiles(), ['s100.json', 's103.json']);
    x('xdotool', 'mousemove', '--window', w.win, '600', '300');
  });

  test('a command that ended with an exit code other than 0 shows its row failed with the code, live and reopened', async () => {
    await w.evaluate(() => { S.mode = 'auto'; });
    await send('装软件');
    await idle();
    const row = () => w.evaluate(() => {
      const r = document.querySelector('.tool-row');
      return { icon: r.querySelector('.tg-ic').textContent, bad: r.querySelector('.tg-ic').classList.contains('ic-bad'),
        exit: (r.querySelector('.tr-exit') || {}).textContent, open: r.classList.contains('open'),
        preview: r.querySelector('.tr-prev').textContent };
    });
    const failed = { icon: '✗', bad: true, exit: '退出码 2', open: true, preview: '[stderr]\n装不上\n[exit=2]' };
    assert.deepEqual(await row(), failed);
    await w.shot('failed-command', '.toolgroup');
    const id = await w.evaluate(() => S.sessionId);
    const stored = JSON.parse(fs.readFileSync(path.join(data(), 'sessions', id + '.json'), 'utf8'));
    assert.equal(stored.msgs.find((m) => m.role === 'tool').content, '[stderr]\n装不上\n[exit=2]', 'the model\'s text stays as it was');

    await w.click('#newchat');
    await w.waitFor(() => !!document.querySelector('.hero'));
    await w.waitFor((i) => [...document.querySelectorAll('.sess')].some((e) => e._id === i), id);
    await w.evaluate((i) => { [...document.querySelectorAll('.sess')].find((e) => e._id === i).id = 'failed-session'; }, id);
    await w.click('#failed-session');
    await w.waitFor(() => !!document.querySelector('.tool-row .tg-ic'));
    assert.deepEqual(await row(), failed);
  });

  test('an answer stopped by closing the window is marked as stopped when it is opened again', async () => {
    await w.click('#newchat');
    await w.waitFor(() => !!document.querySelector('.hero'));
    await send('慢慢说');
    await w.waitFor(() => {
      const b = document.querySelector('.msg.bot .bubble');
      return !!b && (b._raw.match(/句。/g) || []).length >= 5;
    });
    const id = await w.evaluate(() => S.sessionId);
    x(CLOSER, w.win);
    const deadline = Date.now() + 60000;
    while (w.alive() && Date.now() < deadline) await sleep(100);
    assert.equal(w.alive(), false, 'the program quits once the task stopped');
    await w.close();

    w = await openWindow(env, { shots: SHOTS });
    await w.waitFor((i) => [...document.querySelectorAll('.sess')].some((e) => e._id === i), id);
    await w.evaluate((i) => { [...document.querySelectorAll('.sess')].find((e) => e._id === i).id = 'stopped-session'; }, id);
    await w.click('#stopped-session');
    await w.waitFor(() => !!document.querySelector('.msg.bot .bubble'));
    const shown = await w.evaluate(() => [...document.getElementById('streaminner').children].map((e) => e.className.split(' ')[0]));
    assert.deepEqual(shown.slice(-3), ['msg', 'msg', 'stop-mark']);
    assert.equal(await w.evaluate(() => document.querySelector('.stop-mark').textContent), '已停止');
    const raw = await w.evaluate(() => document.querySelector('.msg.bot .bubble')._raw);
    assert.ok(raw.startsWith('第0句。第1句。') && !raw.includes('第299句。'), raw);
    await w.shot('stopped-by-close');
  });
});
