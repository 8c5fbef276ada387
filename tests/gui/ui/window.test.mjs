// The page in the program's own window (WebKitGTK under X) with the real commands, a loopback
// model provider and a fresh data folder: what only the real web view decides (its bridge, its
// script dialogs, its file chooser, the system clipboard, reloading) and screenshots of the main
// screens, kept in the build folder for review. The steps build on each other, in order.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { GOOD_KEY, startProvider, tempDir } from '../../page/e2e_support.mjs';
import { ROOT, cannotRun, openWindow, setClipboard, x } from './driver.mjs';

const SHOTS = process.env.PIVORA_WINDOW_SHOTS || path.join(ROOT, 'build/window-shots');

// A small valid PNG (one red pixel), so the file chooser has an image to pick.
function png() {
  const crc = (buf) => {
    let c = ~0;
    for (const b of buf) { c ^= b; for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1)); }
    return ~c >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4); c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0]);
  const idat = zlib.deflateSync(Buffer.from([0, 255, 0, 0]));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', idat), chunk('IEND', Buffer.alloc(0))]);
}

describe('the page in the program window', { skip: cannotRun() }, () => {
  let provider, w, work, home;
  const config = () => path.join(home, '.pivora/config.json');
  const idle = () => w.waitFor(() => !S.busy && document.getElementById('send').title === '发送');
  const hidden = (id) => w.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);

  before(async () => {
    work = tempDir('pivora-window-');
    home = path.join(work, 'home');
    fs.mkdirSync(home, { recursive: true });
    fs.writeFileSync(path.join(home, 'hello.txt'), 'hi\n');
    fs.writeFileSync(path.join(work, 'red.png'), png());
    provider = await startProvider();
    const env = Object.assign({}, process.env, {
      HOME: home, PIVORA_HOME: path.join(home, '.pivora'), PIVORA_ORIGIN_DEEPSEEK: provider.origin,
      PIVORA_ORIGIN_QWEN: 'http://127.0.0.1:9', PIVORA_ORIGIN_ARK: 'http://127.0.0.1:9',
      PIVORA_ORIGIN_OPENAI: 'http://127.0.0.1:9', PIVORA_ORIGIN_ANTHROPIC: 'http://127.0.0.1:9',
      PIVORA_UPDATE_FEED_URL: '',
    });
    delete env.USERPROFILE;
    w = await openWindow(env, { shots: SHOTS });
  });

  after(async () => {
    if (w) await w.close();
    if (provider) await provider.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('boots on the real bridge into the key screen, with the program version', async () => {
    await w.waitFor(() => S.version !== '' && !document.getElementById('activate').classList.contains('hidden'));
    // Collects what the page throws, from here on.
    await w.evaluate(() => {
      window.__errors = [];
      window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
      window.addEventListener('unhandledrejection', (e) => window.__errors.push(String(e.reason)));
    });
    assert.equal(await w.evaluate(() => document.getElementById('set-version').textContent), 'v0.4.0');
    assert.equal(await w.evaluate(() => Object.isFrozen(window.__NATIVE__) && typeof window.__NATIVE__.core.invoke), 'function');
    await w.shot('key-screen');
  });

  test('a key typed into the key screen is detected and activated', async () => {
    await w.click('#keyinput');
    w.type(GOOD_KEY);
    w.key('Return');
    await w.waitFor(() => !document.getElementById('actresult').classList.contains('hidden'));
    assert.equal(await w.evaluate(() => document.getElementById('actstatus').textContent), '识别成功:DeepSeek');
    await w.shot('key-detected');
    // The choices keep the page's dark colours (the web view's own drop-down look is light).
    for (const id of ['#act-provider', '#act-model']) assert.ok(await w.brightness(id) < 0.3, id + ' is drawn light');
    await w.click('#actgo');
    await w.waitFor(() => document.getElementById('activate').classList.contains('hidden') && !!document.querySelector('.hero'));
    assert.equal(JSON.parse(fs.readFileSync(config(), 'utf8')).api_key, GOOD_KEY);
  });

  test('a finished task, the sidebar with its session, and the copy button writing the clipboard', async () => {
    // Chinese comes from an input method, not from key presses: the text is put in, Enter is pressed.
    await w.click('#input');
    await w.evaluate(() => {
      const input = document.getElementById('input');
      input.value = '帮我列目录';
      input.dispatchEvent(new Event('input'));
    });
    w.key('Return');
    await w.waitFor(() => document.querySelectorAll('.msg.user').length === 1);
    await idle();
    await w.waitFor(() => [...document.querySelectorAll('.sess .ttl')].some((e) => e.textContent === '桌面整理'));
    assert.equal(await w.evaluate(() => document.querySelector('.toolgroup .tg-sum').textContent), '完成 1 个操作');
    await w.shot('finished-task');
    await w.shot('sidebar', '#sidebar');

    const raw = await w.evaluate(() => {
      const replies = document.querySelectorAll('.msg.bot');
      replies[replies.length - 1].id = 'last-reply';
      return replies[replies.length - 1].querySelector('.bubble')._raw;
    });
    assert.equal(raw, '目录里有这些文件。');
    setClipboard('before');
    await w.hover('#last-reply .bubble');
    await w.click('#last-reply .copy');
    let copied = '';
    for (let i = 0; i < 100 && copied !== raw; i++) {
      copied = x('xclip', '-selection', 'clipboard', '-o');
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(copied, raw);
  });

  test('the context menu holds only the editing actions, and none where there is nothing to edit', async () => {
    await w.evaluate(() => {
      const input = document.getElementById('input');
      input.value = '右键菜单';
      input.dispatchEvent(new Event('input'));
      input.focus();
      input.select();
    });
    const before = (await w.menus()).length;
    await w.rightClick('#input');
    const until = Date.now() + 20000;
    while ((await w.menus()).length === before && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
    const menus = await w.menus();
    assert.deepEqual(menus.slice(before), [['剪切', '复制', '粘贴', '全选']]);
    // The menu is a window of its own: the screen shows it over the page.
    fs.mkdirSync(SHOTS, { recursive: true });
    x('import', '-window', 'root', path.join(SHOTS, 'context-menu.png'));
    w.key('Escape');
    // A plain part of the page: WebKit would offer Back, Reload and the like; nothing is shown.
    await w.rightClick('.msg.user .b');
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await w.menus()).length, before + 1);
    w.key('Escape');
    await w.evaluate(() => {
      const input = document.getElementById('input');
      input.value = '';
      input.dispatchEvent(new Event('input'));
    });
  });

  test('the bypass mode asks in the page\'s own dialog: Escape keeps the mode, 启用绕过 takes it', async () => {
    const asking = () => document.getElementById('ask-modal').classList.contains('open');
    await w.click('#btn-mode');
    await w.waitFor(() => document.getElementById('mode-menu').classList.contains('open'));
    await w.shot('mode-menu');
    assert.equal(await w.evaluate(() => S.modes[4].needs_enable), true);
    w.key('5');
    await w.waitFor(asking);
    await w.shot('bypass-confirmation');
    w.key('Escape');
    await w.waitFor(() => !document.getElementById('ask-modal').classList.contains('open'));
    assert.equal(await w.evaluate(() => S.mode), 'ask');

    await w.click('#btn-mode');
    await w.waitFor(() => document.getElementById('mode-menu').classList.contains('open'));
    w.key('5');
    await w.waitFor(asking);
    await w.click('#ask-ok');
    await w.waitFor(() => S.mode === 'bypass');
    assert.equal(await w.evaluate(() => document.getElementById('btn-mode').classList.contains('mode-danger')), true);
  });

  test('a custom model name is asked in the page\'s own dialog and set', async () => {
    await w.click('#btn-model');
    await w.waitFor(() => [...document.querySelectorAll('#model-menu .mi')].some((e) => e.textContent.includes('deepseek-reasoner')));
    await w.shot('model-menu');
    await w.evaluate(() => {
      const row = [...document.querySelectorAll('#model-menu .mi')].find((e) => e.textContent.includes('自定义模型名'));
      row.id = 'custom-row';
    });
    const scriptDialogs = await w.dialogs();
    await w.click('#custom-row');
    await w.waitFor(() => document.getElementById('ask-modal').classList.contains('open')
      && document.activeElement.id === 'ask-input');
    await w.shot('custom-model-name');
    w.type('my-model');
    w.key('Return');
    await w.waitFor(() => S.model === 'my-model');
    assert.equal(JSON.parse(fs.readFileSync(config(), 'utf8')).model, 'my-model');
    assert.equal(await w.dialogs(), scriptDialogs, 'no dialog of the web view');
  });

  test('the file chooser attaches the picked image', async () => {
    await w.click('#btn-attach');
    const chooser = await w.otherWindow('.');
    // The chooser may map before it takes keys: the location is typed again until it closes.
    // It closes some time after it took the name: on a busy machine the check above can still
    // see it, and its focus then fails on a window that is gone.
    for (let i = 0; i < 10 && w.isVisible(chooser); i++) {
      await new Promise((r) => setTimeout(r, 300 + 200 * i));
      try { w.focus(chooser); } catch (e) { if (!w.isVisible(chooser)) break; throw e; }
      w.key('ctrl+l');
      w.key('ctrl+a');
      w.type(path.join(work, 'red.png'));
      w.key('Return');
      for (let j = 0; j < 40 && w.isVisible(chooser); j++) await new Promise((r) => setTimeout(r, 100));
    }
    await w.waitFor(() => S.attachments.length === 1 && !!document.querySelector('#attachbar .attach-thumb img'));
    assert.match(await w.evaluate(() => S.attachments[0]), /^data:image\/png;base64,iVBORw0KGgo/);
    await w.click('#attachbar .x');
    await w.waitFor(() => S.attachments.length === 0);
  });

  test('the skills and MCP dialog: a server added, then removed through the confirmation dialog', async () => {
    await w.click('#open-skills');
    await w.waitFor(() => document.querySelectorAll('#sk-list > *').length > 0);
    await w.shot('skills-mcp-dialog');
    await w.evaluate(() => document.getElementById('mcp-list').scrollIntoView({ block: 'end' }));
    assert.ok(await w.brightness('#mcp-trust') < 0.3, 'the trust choice is drawn light');
    await w.click('#mcp-name');
    await w.typeInField('memory');
    await w.click('#mcp-cmd');
    await w.typeInField('npx -y @modelcontextprotocol/server-memory');
    await w.click('#mcp-save');
    await w.waitFor(() => document.querySelectorAll('#mcp-list .mcp-item').length === 1);
    assert.deepEqual(await w.evaluate(() => [document.querySelector('#mcp-list .mi-name').textContent, document.getElementById('mcp-msg').className]), ['memory', 'ok']);
    await w.evaluate(() => document.getElementById('mcp-list').scrollIntoView({ block: 'end' }));
    await w.shot('mcp-section', '.sk-card');
    await w.click('#mcp-list .mi-del');
    await w.waitFor(() => document.getElementById('ask-modal').classList.contains('open'));
    await w.click('#ask-ok');
    await w.waitFor(() => document.querySelectorAll('#mcp-list .mcp-item').length === 0);
    await w.click('#sk-close');
    await w.waitFor(() => !document.getElementById('skills-modal').classList.contains('open'));
  });

  test('settings, then 换 API Key reloads the page into the key screen', async () => {
    await w.click('#open-settings');
    await w.waitFor(() => !document.getElementById('settings').classList.contains('hidden'));
    assert.equal(await w.evaluate(() => document.getElementById('set-version').textContent), 'v0.4.0');
    await w.shot('settings');
    assert.deepEqual(await w.evaluate(() => window.__errors), []);
    await w.evaluate(() => { window.__beforeReload = true; });
    await w.click('#set-rekey');
    await w.waitFor(() => window.__beforeReload === undefined && typeof S === 'object' && S.version !== '' &&
      !document.getElementById('activate').classList.contains('hidden'));
    assert.equal(await hidden('activate'), false);
    assert.equal(await w.evaluate(() => S.mode), 'ask');
    assert.equal(fs.existsSync(config()), false);
  });
});

// A caret that blinks repaints the page twice a second for as long as its field has the focus.
// GTK's own fields stop blinking after gtk-cursor-blink-timeout seconds without input, and so does
// the window's page; here a blink is 0.4 s and that time BLINK_TIMEOUT_S (GTK's settings file):
// long enough that a busy machine's few shots still fall into the blinking time.
const BLINK_TIMEOUT_S = 8;
// How long past the blink timeout the window may take to let the caret rest on a busy machine.
const REST_LIMIT_MS = 20000;
describe('the caret in the program window', { skip: cannotRun() }, () => {
  let w, work;

  before(async () => {
    work = tempDir('pivora-window-caret-');
    const home = path.join(work, 'home');
    fs.mkdirSync(path.join(work, 'config/gtk-3.0'), { recursive: true });
    fs.writeFileSync(path.join(work, 'config/gtk-3.0/settings.ini'),
      `[Settings]\ngtk-cursor-blink=true\ngtk-cursor-blink-time=400\ngtk-cursor-blink-timeout=${BLINK_TIMEOUT_S}\n`);
    fs.mkdirSync(home, { recursive: true });
    const env = Object.assign({}, process.env, {
      HOME: home, PIVORA_HOME: path.join(home, '.pivora'), XDG_CONFIG_HOME: path.join(work, 'config'),
      PIVORA_UPDATE_FEED_URL: '',
    });
    delete env.USERPROFILE;
    w = await openWindow(env);
  });

  after(async () => {
    if (w) await w.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  // Whether the key field changes its look within ms: shots of it compared by their pixels, true
  // at the first change.
  async function changesWithin(ms) {
    const r = await w.evaluate(() => { const b = document.getElementById('keyinput').getBoundingClientRect(); return [b.x, b.y, b.width, b.height].map(Math.round); });
    const file = path.join(work, 'caret.png');
    const seen = new Set();
    const end = Date.now() + ms;
    while (Date.now() < end) {
      x('import', '-window', w.win, '-crop', `${r[2]}x${r[3]}+${r[0]}+${r[1]}`, file);
      seen.add(x('convert', file, '-format', '%#', 'info:'));
      if (seen.size > 1) return true;
    }
    return false;
  }
  // A blinking caret is seen while it blinks: from the key until the blink timeout.
  const blinks = () => changesWithin(BLINK_TIMEOUT_S * 1000);
  // Whether the field holds still for 1.5 s once the timeout has passed, before REST_LIMIT_MS more.
  async function comesToRest() {
    const end = Date.now() + BLINK_TIMEOUT_S * 1000 + REST_LIMIT_MS;
    while (Date.now() < end) if (!(await changesWithin(1500))) return true;
    return false;
  }

  test('blinks while the user types, rests steady after the timeout, and blinks again at the next key', async () => {
    await w.waitFor(() => document.activeElement && document.activeElement.id === 'keyinput');
    w.focus();
    w.type('sk');
    assert.equal(await blinks(), true, 'a blinking caret just after typing');
    assert.equal(await comesToRest(), true, 'a steady caret once the timeout has passed');
    assert.equal(await w.evaluate(() => document.activeElement.id), 'keyinput', 'the field keeps the focus');
    w.type('x');
    assert.equal(await blinks(), true, 'blinking again after a key');
    assert.equal(await w.evaluate(() => document.getElementById('keyinput').value), 'skx');
  });
});
