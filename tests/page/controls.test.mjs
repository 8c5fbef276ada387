// Composer controls, the two menus, settings, attachments, the skills and MCP dialog and the update notice.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { useBrowser, openPage, callsOf, setReply, WAIT_LIMIT_MS } from './harness.mjs';

const box = useBrowser();

async function chat(replies = {}, opts = {}) {
  const s = await openPage(box.browser, Object.assign({ replies }, opts));
  await s.page.waitForFunction(() => window.__fake.names().includes('check_update'));
  return s;
}
// Answers every dialog in turn with the given answers (true/false for confirm, text or null for prompt)
// and records what was asked.
function dialogs(p, answers) {
  const asked = [];
  p.on('dialog', async (d) => {
    asked.push([d.type(), d.message()]);
    const a = answers.length ? answers.shift() : false;
    if (a === false || a === null) await d.dismiss(); else await d.accept(a === true ? undefined : a);
  });
  return asked;
}
// Answers the page's own question with OK (true) or 取消 (false); gives its text.
async function answer(p, yes) {
  await p.locator('#ask-modal.open').waitFor();
  const asked = await p.locator('#ask-text').textContent();
  await p.click(yes ? '#ask-ok' : '#ask-cancel');
  await p.waitForFunction(() => !document.querySelector('#ask-modal.open'));
  return asked;
}
const openMenus = (p) => p.evaluate(() => [...document.querySelectorAll('.menu.open')].map((m) => m.id));

describe('menus', () => {
  test('each menu opens 6 px above its button, at most 260 px from the right edge', async () => {
    const s = await chat({}, { viewport: { width: 820, height: 560 } });
    const p = s.page;
    for (const [btn, menu] of [['#btn-model', 'model-menu'], ['#btn-mode', 'mode-menu']]) {
      await p.click(btn);
      await p.waitForTimeout(30);
      const [b, m] = await p.evaluate(([bs, ms]) => [document.querySelector(bs).getBoundingClientRect().toJSON(),
        document.getElementById(ms).getBoundingClientRect().toJSON()], [btn, menu]);
      assert.equal(m.left, Math.min(b.left, 820 - 260), menu);
      assert.equal(Math.round(m.bottom), Math.round(b.top - 6), menu);
    }
    const modelLeft = await p.evaluate(() => document.getElementById('btn-model').getBoundingClientRect().left);
    assert.ok(modelLeft > 560, 'the model button lies within 260 px of the right edge at 820 px');
    await s.close();
  });

  test('opening one closes the other, a second click closes, an outside click closes', async () => {
    const s = await chat();
    const p = s.page;
    await p.click('#btn-mode');
    assert.deepEqual(await openMenus(p), ['mode-menu']);
    await p.click('#btn-model');
    assert.deepEqual(await openMenus(p), ['model-menu']);
    await p.click('#btn-model');
    assert.deepEqual(await openMenus(p), []);
    await p.click('#btn-mode');
    await p.click('#stream');
    assert.deepEqual(await openMenus(p), []);
    await s.close();
  });

  test('mode menu rows: head, labels, descriptions and the right-hand marks', async () => {
    const s = await chat();
    const p = s.page;
    await p.click('#btn-mode');
    assert.deepEqual(await p.locator('#mode-menu .menu-head span').allTextContents(), ['权限模式', 'Ctrl+Shift+M']);
    const rows = await p.locator('#mode-menu .mi').evaluateAll((l) => l.map((r) =>
      [r.className, r.querySelector('.t > span').textContent, r.querySelector('.d').textContent, r.querySelector('.t > :last-child').textContent]));
    assert.deepEqual(rows, [
      ['mi sel', '询问', '默认:危险操作先问你,其余直接做', '✓'],
      ['mi', '接受编辑', '写文件/改文件自动放行,删除等危险仍先问', '2'],
      ['mi', '计划', '只调查不动手,先给你一份可执行计划,确认后再做', '3'],
      ['mi', '自动', '全自动:除灾难级命令外都不打扰你', '4'],
      ['mi danger', '绕过', '完全放手:连灾难级命令也不拦(慎用)', '启用'],
    ]);
    await s.close();
  });

  test('"5" in the open mode menu asks before bypass in the page\'s own dialog; Cancel changes nothing, OK turns the button red', async () => {
    const s = await chat();
    const p = s.page;
    p.on('dialog', (d) => assert.fail('the web view asked ' + d.message()));
    await p.click('#btn-mode');
    await p.keyboard.press('5');
    assert.deepEqual(await openMenus(p), []);
    assert.deepEqual([await p.locator('#ask-ok').innerText(), await p.locator('#ask-cancel').innerText()], ['启用绕过', '取消']);
    assert.equal(await answer(p, false), '「绕过」模式会让皮沃不经询问执行一切操作,包括删除整个目录这类灾难级命令。\n\n确定要启用吗?');
    assert.equal(await p.evaluate(() => S.mode), 'ask');
    assert.equal(await p.locator('#btn-mode').getAttribute('class'), 'cbtn');
    // Escape cancels as well.
    await p.click('#btn-mode');
    await p.keyboard.press('5');
    await p.locator('#ask-modal.open').waitFor();
    await p.keyboard.press('Escape');
    await p.waitForFunction(() => !document.querySelector('#ask-modal.open'));
    assert.equal(await p.evaluate(() => S.mode), 'ask');
    await p.click('#btn-mode');
    await p.keyboard.press('5');
    await answer(p, true);
    assert.equal(await p.evaluate(() => S.mode), 'bypass');
    assert.equal(await p.locator('#mode-label').innerText(), '绕过');
    assert.equal(await p.locator('#btn-mode').getAttribute('class'), 'cbtn mode-danger');
    // Bypass again while it is the mode asks nothing; its row now shows the check.
    await p.click('#btn-mode');
    assert.equal(await p.locator('#mode-menu .mi.danger .t > :last-child').textContent(), '✓');
    await p.keyboard.press('5');
    await p.waitForTimeout(30);
    assert.equal(await p.locator('#ask-modal.open').count(), 0, 'nothing asked');
    await p.click('#btn-mode');
    await p.keyboard.press('3');
    assert.equal(await p.evaluate(() => S.mode), 'plan');
    assert.equal(await p.locator('#btn-mode').getAttribute('class'), 'cbtn');
    await p.fill('#input', '计划一下');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    assert.equal((await callsOf(p, 'send_message'))[0].args.mode, 'plan');
    await s.close();
  });

  test('digits are typed as usual while the mode menu is closed, and not typed while it is open', async () => {
    const s = await chat();
    const p = s.page;
    await p.click('#input');
    await p.keyboard.type('123');
    assert.equal(await p.inputValue('#input'), '123');
    await p.click('#btn-mode');
    await p.focus('#input');
    await p.keyboard.press('2');
    assert.equal(await p.inputValue('#input'), '123');
    assert.equal(await p.evaluate(() => S.mode), 'accept_edits');
    assert.equal(await p.locator('#mode-label').innerText(), '接受编辑');
    await s.close();
  });

  for (const keys of ['Control+Shift+KeyM', 'Shift+Meta+KeyM']) {
    test(`${keys} opens and closes the mode menu`, async () => {
      const s = await chat();
      const p = s.page;
      await p.focus('#input');
      await p.keyboard.press(keys);
      assert.deepEqual(await openMenus(p), ['mode-menu']);
      assert.equal(await p.inputValue('#input'), '');
      await p.keyboard.press(keys);
      assert.deepEqual(await openMenus(p), []);
      await s.close();
    });
  }

  const modelMenus = [
    { name: 'the provider\'s list with the current model checked', model: 'deepseek-chat', reply: { value: ['deepseek-chat', 'auto', 'deepseek-reasoner'] },
      rows: ['⚡ 自动(皮沃智能选)', 'deepseek-chat✓', 'deepseek-reasoner', '自定义模型名…'] },
    { name: 'list_models fails: the current model alone', model: 'deepseek-chat', reply: { reject: '拉取失败' },
      rows: ['⚡ 自动(皮沃智能选)', 'deepseek-chat✓', '自定义模型名…'] },
    { name: 'an empty list: the current model alone', model: 'gpt-x', reply: { value: [] },
      rows: ['⚡ 自动(皮沃智能选)', 'gpt-x✓', '自定义模型名…'] },
    { name: 'current model auto and an empty list', model: 'auto', reply: { value: [] },
      rows: ['⚡ 自动(皮沃智能选)✓', '自定义模型名…'] },
  ];
  for (const m of modelMenus) {
    test(`model menu: ${m.name}`, async () => {
      const st = { activated: true, model: m.model, provider_id: 'deepseek', provider_label: 'DeepSeek', version: '0.4.0' };
      const s = await chat({ get_state: { value: st }, list_models: m.reply });
      const p = s.page;
      await p.click('#btn-model');
      await p.waitForFunction(() => window.__fake.callsOf('list_models').length === 1);
      await p.waitForTimeout(30);
      assert.deepEqual(await p.locator('#model-menu .mi .t').allTextContents(), m.rows);
      assert.equal(await p.locator('#model-menu .mi.sel').count(), 1);
      assert.equal(await p.locator('#model-menu .mi').first().locator('.d').textContent(), '简单问走快模型,复杂任务走强模型');
      await s.close();
    });
  }

  test('the model menu shows a loading row at once; a pick applies the model and closes after the answer', async () => {
    const s = await chat({ list_models: { hold: true }, set_model: { hold: true } });
    const p = s.page;
    await p.click('#btn-model');
    assert.deepEqual(await openMenus(p), ['model-menu']);
    assert.equal(await p.locator('#model-menu').innerText(), '正在获取模型列表…');
    await p.evaluate(() => window.__fake.release('list_models', { value: ['deepseek-chat', 'deepseek-reasoner'] }));
    await p.locator('#model-menu .mi', { hasText: 'deepseek-reasoner' }).click();
    await p.waitForFunction(() => window.__fake.heldCount('set_model') === 1);
    assert.deepEqual(await openMenus(p), ['model-menu']);
    await p.evaluate(() => window.__fake.release('set_model', { value: { activated: true, model: 'deepseek-reasoner', provider_id: 'deepseek', provider_label: 'DeepSeek', version: '0.4.0' } }));
    await p.waitForFunction(() => !document.querySelector('.menu.open'));
    assert.deepEqual((await callsOf(p, 'set_model')).map((c) => c.args), [{ model: 'deepseek-reasoner' }]);
    assert.equal(await p.locator('#model-label').textContent(), 'deepseek-reasoner');
    assert.equal(await p.locator('#chip-text').innerText(), 'DeepSeek · deepseek-reasoner');
    await s.close();
  });

  test('custom model name in the page\'s own dialog: blanks and a cancel change nothing, a name is trimmed and applied; a refusal shows a red line', async () => {
    const s = await chat({ set_model: { reject: '未激活' } });
    const p = s.page;
    const native = dialogs(p, []);
    // What is typed, and how the dialog is left.
    for (const [typed, leave] of [['   ', 'Enter'], ['other', 'Escape'], [' my-model ', 'Enter']]) {
      await p.click('#btn-model');
      await p.locator('#model-menu .mi', { hasText: '自定义模型名…' }).click();
      await p.locator('#ask-modal.open').waitFor();
      assert.equal(await p.locator('#ask-text').textContent(), '输入模型名');
      assert.deepEqual([await p.locator('#ask-ok').innerText(), await p.locator('#ask-cancel').innerText()], ['确定', '取消']);
      assert.equal(await p.evaluate(() => document.activeElement.id), 'ask-input');
      await p.keyboard.type(typed);
      await p.keyboard.press(leave);
      await p.waitForFunction(() => !document.querySelector('#ask-modal.open'));
      await p.waitForTimeout(50);
    }
    assert.deepEqual(native, [], 'no dialog of the web view');
    assert.deepEqual((await callsOf(p, 'set_model')).map((c) => c.args), [{ model: 'my-model' }]);
    assert.deepEqual(await p.locator('.errline').allInnerTexts(), ['未激活']);
    await s.close();
  });
});

describe('settings panel', () => {
  test('rows, the manual model field and closing by outside click', async () => {
    const s = await chat();
    const p = s.page;
    await p.click('#open-settings');
    assert.equal(await p.locator('#settings').isVisible(), true);
    assert.deepEqual(await p.locator('#settings .srow').allInnerTexts().then((t) => t.map((x) => x.replace(/\s+/g, ' '))),
      ['服务商 DeepSeek', '模型 deepseek-chat', '版本 v0.4.0']);
    await p.press('#set-model-input', 'Enter');
    await p.fill('#set-model-input', '  qwen-max ');
    await p.press('#set-model-input', 'Enter');
    await p.locator('.statusline').waitFor();
    assert.deepEqual((await callsOf(p, 'set_model')).map((c) => c.args), [{ model: 'qwen-max' }]);
    assert.equal(await p.locator('.statusline').innerText(), '模型已切换为 qwen-max');
    assert.equal(await p.inputValue('#set-model-input'), '');
    assert.equal(await p.locator('#set-model').textContent(), 'qwen-max');
    await p.click('#stream');
    assert.equal(await p.locator('#settings').isVisible(), false);
    await p.click('#open-settings');
    await p.click('#set-close');
    assert.equal(await p.locator('#settings').isVisible(), false);
    await s.close();
  });

  test('a refused switch from the field shows the error and no status line', async () => {
    const s = await chat({ set_model: { reject: '写不进去' } });
    const p = s.page;
    await p.click('#chip');
    await p.fill('#set-model-input', 'x');
    await p.press('#set-model-input', 'Enter');
    await p.locator('.errline').waitFor();
    assert.equal(await p.locator('.statusline').count(), 0);
    await s.close();
  });

  test('换 API Key deactivates and reloads into the key screen, asking nothing', async () => {
    const s = await chat();
    const p = s.page;
    p.on('dialog', (d) => assert.fail('asked ' + d.message()));
    await p.click('#chip');
    await Promise.all([p.waitForEvent('load'), p.click('#set-rekey')]);
    await p.locator('#activate').waitFor({ state: 'visible' });
    assert.equal(await p.evaluate(() => JSON.parse(sessionStorage.getItem('__fake_state')).activated), false);
    assert.deepEqual(await p.evaluate(() => window.__fake.log), ['listen:pv', 'access_modes', 'get_state']);
    await s.close();
  });

  test('a failing deactivate does not reload', async () => {
    const s = await chat({ deactivate: { reject: '删不掉' } });
    const p = s.page;
    await p.evaluate(() => { window.__marker = 1; });
    await p.click('#chip');
    await p.click('#set-rekey');
    await p.waitForTimeout(150);
    assert.equal(await p.evaluate(() => window.__marker), 1);
    await s.close();
  });
});

describe('attachments', () => {
  const png = (n) => ({ name: `p${n}.png`, mimeType: 'image/png', buffer: Buffer.from('img-' + n) });
  test('removing the second of three thumbnails leaves the first and the third, in order', async () => {
    const s = await chat();
    const p = s.page;
    for (const n of [1, 2, 3]) {
      await p.setInputFiles('#fileinput', [png(n)]);
      await p.waitForFunction((k) => document.querySelectorAll('.attach-thumb').length === k, n);
    }
    assert.equal(await p.inputValue('#fileinput'), '');
    await p.locator('.attach-thumb .x').nth(1).click();
    const srcs = await p.locator('.attach-thumb img').evaluateAll((l) => Promise.all(l.map((i) => fetch(i.src).then((r) => r.text()))));
    assert.deepEqual(srcs, ['img-1', 'img-3']);
    await p.fill('#input', '两张');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    const sent = (await callsOf(p, 'send_message'))[0].args.images.map((u) => Buffer.from(u.split(',')[1], 'base64').toString());
    assert.deepEqual(sent, ['img-1', 'img-3']);
    await s.close();
  });

  // A chat with one picture attached, its thumbnail shown.
  async function chatWithPicture() {
    const s = await chat();
    await s.page.setInputFiles('#fileinput', [png(1)]);
    await s.page.locator('.attach-thumb').waitFor();
    return s;
  }

  test('a message with a picture draws its bubble and the busy state before the picture is handed over', async () => {
    const s = await chatWithPicture();
    const p = s.page;
    // What each frame shows, and whether the send had been called by then.
    await p.evaluate(() => {
      window.__frames = [];
      const note = () => {
        window.__frames.push({ bubble: !!document.querySelector('.msg.user'), busy: document.getElementById('send').classList.contains('stop'),
          sent: window.__fake.callsOf('send_message').length });
        requestAnimationFrame(note);
      };
      requestAnimationFrame(note);
    });
    await p.fill('#input', '看图');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1, undefined, { timeout: WAIT_LIMIT_MS });
    const frames = await p.evaluate(() => window.__frames);
    assert.ok(frames.some((f) => f.bubble && f.busy && f.sent === 0), 'a frame with the bubble and the busy state came before the send');
    assert.equal((await callsOf(p, 'send_message'))[0].args.images.length, 1);
    await s.close();
  });

  test('a stop pressed while a picture is handed over reaches the native side after the message', async () => {
    const s = await chatWithPicture();
    const p = s.page;
    await p.fill('#input', '看图');
    // The second Return comes before the page's next frame: the task is already shown as busy.
    await p.evaluate(() => {
      const input = document.getElementById('input');
      for (let i = 0; i < 2; i++) input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    });
    await p.waitForFunction(() => window.__fake.callsOf('stop_task').length === 1, undefined, { timeout: WAIT_LIMIT_MS });
    const order = await p.evaluate(() => window.__fake.log.filter((c) => c === 'send_message' || c === 'stop_task'));
    assert.deepEqual(order, ['send_message', 'stop_task']);
    await s.close();
  });

  test('a picture of a type no provider reads is refused with its name before sending', async () => {
    const s = await chat();
    const p = s.page;
    assert.equal(await p.getAttribute('#fileinput', 'accept'), 'image/png,image/jpeg,image/gif,image/webp');
    await p.setInputFiles('#fileinput', [
      { name: '图标.svg', mimeType: 'image/svg+xml', buffer: Buffer.from('<svg/>') }, png(1),
      { name: 'scan.bmp', mimeType: 'image/bmp', buffer: Buffer.from('BM') },
      { name: 'a.webp', mimeType: 'image/webp', buffer: Buffer.from('RIFF') },
    ]);
    await p.waitForFunction(() => document.querySelectorAll('.attach-thumb').length === 2);
    assert.equal(await p.textContent('.attach-note'),
      '「图标.svg」不是 PNG、JPEG、GIF 或 WebP 图片,没有添加。 「scan.bmp」不是 PNG、JPEG、GIF 或 WebP 图片,没有添加。');
    await p.fill('#input', '看图');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    const sent = (await callsOf(p, 'send_message'))[0].args.images.map((u) => u.split(';')[0]).sort();
    assert.deepEqual(sent, ['data:image/png', 'data:image/webp']);
    assert.equal(await p.locator('.attach-note').count(), 0);
    await s.close();
  });

  // A grey PNG of width × height pixels that the browser decodes.
  const realPng = (name, width, height) => {
    const crcTable = Array.from({ length: 256 }, (_, n) => {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      return c >>> 0;
    });
    const crc = (buf) => { let c = 0xffffffff; for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
    const chunk = (type, data) => {
      const head = Buffer.alloc(8); head.writeUInt32BE(data.length, 0); head.write(type, 4, 'ascii');
      const tail = Buffer.alloc(4); tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
      return Buffer.concat([head, data, tail]);
    };
    const ihdr = Buffer.alloc(13); ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4); ihdr[8] = 8; ihdr[9] = 0;
    const rows = Buffer.alloc((width + 1) * height, 0x80);
    for (let y = 0; y < height; y++) rows[y * (width + 1)] = 0;
    const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
      chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
    return { name, mimeType: 'image/png', buffer: png };
  };
  const sized = (name, bytes) => ({ name, mimeType: 'image/png', buffer: Buffer.alloc(bytes, 1) });
  // Big pictures go to the page as files on disk: a buffer travels base64 through the browser's
  // protocol, which takes tens of seconds for 20 MB on a busy machine, a path a fraction of one.
  const onDisk = (dir, files) => files.map((f) => {
    const file = path.join(dir, f.name);
    fs.writeFileSync(file, f.buffer);
    return file;
  });
  const CLAUDE = { get_state: { value: { activated: true, model: 'claude-sonnet-4-6', provider_id: 'anthropic', provider_label: 'Claude', version: '0.4.0' } } };

  test('a picture over the provider\'s limit is refused with its name and the limit', async (t) => {
    const cases = [
      // The Messages API counts the base64 text: 3.9 MB of picture is 5.2 MB of it.
      { replies: CLAUDE, files: [sized('大图.png', 3.9 * 1024 * 1024), realPng('长条.png', 9000, 1), realPng('小.png', 20, 10),
        sized('刚好.png', 3.75 * 1024 * 1024)], kept: 2,
        note: '「大图.png」超过当前模型的图片上限(5 MB、每边 8000 像素),没有添加。 「长条.png」超过当前模型的图片上限(5 MB、每边 8000 像素),没有添加。' },
      { replies: {}, files: [sized('大图.png', 21 * 1024 * 1024), realPng('长条.png', 9000, 1), sized('中.png', 6 * 1024 * 1024)], kept: 2,
        note: '「大图.png」超过当前模型的图片上限(20 MB),没有添加。' },
    ];
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pivora-pictures-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    for (const [i, c] of cases.entries()) {
      const s = await chat(c.replies);
      const p = s.page;
      fs.mkdirSync(path.join(dir, String(i)));
      await p.setInputFiles('#fileinput', onDisk(path.join(dir, String(i)), c.files), { timeout: WAIT_LIMIT_MS });
      const limit = { timeout: WAIT_LIMIT_MS };
      await p.waitForFunction((k) => document.querySelectorAll('.attach-thumb').length === k && document.querySelector('.attach-note'), c.kept, limit);
      // The measured one is told once its picture has been read.
      await p.waitForFunction((n) => document.querySelector('.attach-note').textContent === n, c.note, limit);
      await p.fill('#input', '看图');
      await p.press('#input', 'Enter');
      await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1, null, limit);
      assert.equal((await callsOf(p, 'send_message'))[0].args.images.length, c.kept);
      await s.close();
    }
  });

  test('the same file chosen twice is attached twice', async () => {
    const s = await chat();
    const p = s.page;
    await p.setInputFiles('#fileinput', [png(1)]);
    await p.setInputFiles('#fileinput', [png(1)]);
    await p.waitForFunction(() => document.querySelectorAll('.attach-thumb').length === 2);
    await s.close();
  });

  test('the text field grows with its text up to 180 px', async () => {
    const s = await chat();
    const p = s.page;
    const h0 = await p.evaluate(() => document.getElementById('input').offsetHeight);
    await p.fill('#input', '一\n二\n三');
    const h1 = await p.evaluate(() => document.getElementById('input').offsetHeight);
    await p.fill('#input', '行\n'.repeat(40));
    const h2 = await p.evaluate(() => document.getElementById('input').offsetHeight);
    assert.ok(h1 > h0, `${h1} > ${h0}`);
    assert.equal(h2, 180);
    await p.keyboard.press('Shift+Enter');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    assert.ok(await p.evaluate(() => document.getElementById('input').offsetHeight) < h1);
    await s.close();
  });
});

describe('skills and MCP dialog', () => {
  const skills = [
    { id: 'research', label: '调研', description: '查证事实', builtin: true, enabled: true },
    { id: 'gh-one', label: '', description: '', builtin: false, enabled: false },
  ];
  async function dialog(replies) {
    const s = await chat(replies);
    await s.page.click('#open-skills');
    await s.page.waitForFunction(() => window.__fake.names().includes('mcp_list'));
    await s.page.waitForTimeout(30);
    return s;
  }

  test('opening: settings hidden, messages cleared, skills then MCP listed', async () => {
    const s = await chat({ skills_list: { value: skills } });
    const p = s.page;
    await p.click('#chip');
    await p.evaluate(() => { document.getElementById('sk-msg').textContent = 'old'; document.getElementById('mcp-msg').textContent = 'old'; });
    await p.click('#open-skills');
    await p.waitForFunction(() => window.__fake.names().includes('mcp_list'));
    const n = await p.evaluate(() => window.__fake.names());
    assert.ok(n.indexOf('skills_list') < n.indexOf('mcp_list'));
    assert.equal(await p.locator('#settings').isVisible(), false);
    assert.deepEqual(await p.evaluate(() => [document.getElementById('sk-msg').textContent, document.getElementById('mcp-msg').textContent]), ['', '']);
    const rows = await p.locator('.sk-item').evaluateAll((l) => l.map((r) => [r.querySelector('.sw').className,
      r.querySelector('.sk-name').textContent, r.querySelector('.sk-desc').textContent, !!r.querySelector('.sk-i-del')]));
    assert.deepEqual(rows, [['sw on', '调研内置', '查证事实', false], ['sw', 'gh-oneGitHub', '', true]]);
    // The backdrop closes it, a click on the card does not.
    await p.click('.sk-card', { position: { x: 10, y: 10 } });
    assert.equal(await p.locator('#skills-modal').isVisible(), true);
    await p.mouse.click(5, 300);
    assert.equal(await p.locator('#skills-modal').isVisible(), false);
    await p.click('#open-skills');
    await p.click('#sk-close');
    assert.equal(await p.locator('#skills-modal').isVisible(), false);
    await s.close();
  });

  test('an empty store, a failing list and a query without matches all read 没有匹配的技能', async () => {
    for (const replies of [{ skills_list: { value: [] } }, { skills_list: { reject: 'x' } }]) {
      const s = await dialog(replies);
      assert.equal(await s.page.locator('#sk-list').innerText(), '没有匹配的技能');
      await s.close();
    }
    const s = await dialog({ skills_list: { value: skills }, skills_search: { value: [] } });
    await s.page.fill('#sk-search', ' 无 ');
    await s.page.waitForFunction(() => window.__fake.callsOf('skills_search').length === 1);
    await s.page.waitForTimeout(30);
    assert.deepEqual((await callsOf(s.page, 'skills_search'))[0].args, { query: '无' });
    assert.equal(await s.page.locator('#sk-list').innerText(), '没有匹配的技能');
    await s.close();
  });

  test('a switch flips at once; a refusal shows a red line in the stream and the switch goes back to what is stored', async () => {
    const s = await dialog({ skills_list: { value: skills }, skill_set_enabled: { seq: [{ value: null }, { reject: '写 enabled.json 失败: No space left on device (os error 28)' }] } });
    const p = s.page;
    await p.locator('.sk-item .sw').first().click();
    await p.locator('.sk-item .sw').nth(1).click();
    await p.waitForFunction(() => window.__fake.callsOf('skill_set_enabled').length === 2);
    await p.waitForTimeout(30);
    assert.deepEqual((await callsOf(p, 'skill_set_enabled')).map((c) => c.args), [{ id: 'research', on: false }, { id: 'gh-one', on: true }]);
    assert.deepEqual(await p.locator('.sk-item .sw').evaluateAll((l) => l.map((e) => e.className)), ['sw', 'sw']);
    assert.deepEqual(await p.locator('#streaminner .errline').allInnerTexts(), ['写 enabled.json 失败: No space left on device (os error 28)']);
    await s.close();
  });

  test('移除 asks with the shown name; OK removes and relists, a failure goes to sk-msg', async () => {
    const s = await dialog({ skills_list: { value: skills }, skill_remove: { seq: [{ reject: '路径越界' }, { value: null }] } });
    const p = s.page;
    const asked = [];
    for (const yes of [false, true, true]) { await p.click('.sk-i-del'); asked.push(await answer(p, yes)); await p.waitForTimeout(40); }
    assert.deepEqual(asked, ['移除技能「gh-one」?', '移除技能「gh-one」?', '移除技能「gh-one」?']);
    assert.deepEqual((await callsOf(p, 'skill_remove')).map((c) => c.args), [{ id: 'gh-one' }, { id: 'gh-one' }]);
    assert.equal(await p.locator('#sk-msg').textContent(), '路径越界');
    assert.equal(await p.locator('#sk-msg').getAttribute('class'), 'err');
    assert.equal((await callsOf(p, 'skills_list')).length, 2);
    await s.close();
  });

  test('install: blank does nothing; the button is disabled while cloning; success and failure messages', async () => {
    const s = await dialog({ skill_install_git: { hold: true } });
    const p = s.page;
    await p.fill('#sk-giturl', '   ');
    await p.click('#sk-install');
    assert.equal((await callsOf(p, 'skill_install_git')).length, 0);
    await p.fill('#sk-giturl', ' https://github.com/a/b ');
    await p.click('#sk-install');
    await p.waitForFunction(() => window.__fake.heldCount('skill_install_git') === 1);
    assert.equal(await p.isDisabled('#sk-install'), true);
    assert.deepEqual([await p.locator('#sk-msg').textContent(), await p.locator('#sk-msg').getAttribute('class')], ['正在从 GitHub 克隆…', '']);
    await p.evaluate(() => window.__fake.release('skill_install_git', { value: '已安装 2 个技能:甲、乙' }));
    await p.waitForFunction(() => !document.getElementById('sk-install').disabled);
    assert.deepEqual([await p.locator('#sk-msg').textContent(), await p.locator('#sk-msg').getAttribute('class')], ['已安装 2 个技能:甲、乙', 'ok']);
    assert.equal(await p.inputValue('#sk-giturl'), '');
    assert.deepEqual((await callsOf(p, 'skill_install_git')).map((c) => c.args), [{ url: 'https://github.com/a/b' }]);
    await p.fill('#sk-giturl', 'https://github.com/bad');
    await p.click('#sk-install');
    await p.waitForFunction(() => window.__fake.heldCount('skill_install_git') === 1);
    await p.evaluate(() => window.__fake.release('skill_install_git', { reject: '克隆失败' }));
    await p.waitForFunction(() => !document.getElementById('sk-install').disabled);
    assert.deepEqual([await p.locator('#sk-msg').textContent(), await p.locator('#sk-msg').getAttribute('class')], ['克隆失败', 'err']);
    assert.equal(await p.inputValue('#sk-giturl'), 'https://github.com/bad');
    await s.close();
  });

  const servers = [
    { name: 'fs', command: 'npx', args: ['-y', 'server-fs', '/tmp'], trust: 'ask', valid: true },
    { name: 'db', command: 'db-mcp', trust: 'trusted', valid: true },
    { name: 'odd', command: 'x', args: 'not a list', trust: 'weird', valid: false },
    { name: 'off', command: 'y', args: [], trust: 'deny' },
    { name: 'none', command: 'z', args: ['a'] },
  ];
  test('MCP rows: name, trust label and command line; config_error shown in red', async () => {
    const s = await dialog({ mcp_list: { value: { servers, config_error: 'mcp.json 第 3 行坏了', config_path: '' } } });
    const p = s.page;
    const rows = await p.locator('.mcp-item').evaluateAll((l) => l.map((r) => ['.mi-name', '.mi-trust', '.mi-cmd', '.mi-act', '.mi-del']
      .map((c) => r.querySelector(c).textContent)));
    assert.deepEqual(rows, [
      ['fs', '询问', 'npx -y server-fs /tmp', '测试', '移除'],
      ['db', '信任', 'db-mcp ', '测试', '移除'],
      ['odd', 'weird', 'x ', '测试', '移除'],
      ['off', '禁用', 'y ', '测试', '移除'],
      ['none', '', 'z a', '测试', '移除'],
    ]);
    assert.deepEqual([await p.locator('#mcp-msg').textContent(), await p.locator('#mcp-msg').getAttribute('class')], ['mcp.json 第 3 行坏了', 'err']);
    await s.close();
  });

  test('MCP: an empty or failing list reads the hint line', async () => {
    for (const r of [{ value: { servers: [], config_error: null } }, { reject: 'x' }]) {
      const s = await dialog({ mcp_list: r });
      assert.equal(await s.page.locator('#mcp-list').innerText(), '还没接任何 MCP 工具。常用:文件系统 / GitHub / 数据库 / 浏览器。');
      assert.equal(await s.page.locator('#mcp-msg').textContent(), '');
      await s.close();
    }
  });

  const tests = [
    { name: 'usable', reply: { value: { ok: true, name: 'fs', tool_count: 3, tools: ['a', 'b', 'c'], error: '' } }, msg: '✓ fs 可用,3 个工具:a、b、c', cls: 'ok' },
    { name: 'usable, the list cut', reply: { value: { ok: true, name: 'fs', tool_count: 2, tools: ['a', 'b'], note: '工具列表只读了前 4 页,服务器还有更多工具没有列出' } },
      msg: '✓ fs 可用,2 个工具:a、b(工具列表只读了前 4 页,服务器还有更多工具没有列出)', cls: 'ok' },
    { name: 'not usable', reply: { value: { ok: false, name: 'fs', tool_count: 0, tools: [], error: '启动失败' } }, msg: '✗ fs:启动失败', cls: 'err' },
    { name: 'command failed', reply: { reject: '测试线程崩溃: x' }, msg: '测试线程崩溃: x', cls: 'err' },
  ];
  for (const t of tests) {
    test(`MCP 测试: ${t.name}`, async () => {
      const s = await dialog({ mcp_list: { value: { servers: servers.slice(0, 1), config_error: null } }, mcp_test: { hold: true } });
      const p = s.page;
      await p.click('.mcp-item .mi-act');
      await p.waitForFunction(() => window.__fake.heldCount('mcp_test') === 1);
      assert.deepEqual([await p.locator('#mcp-msg').textContent(), await p.locator('#mcp-msg').getAttribute('class')], ['测试 fs 中…', '']);
      await p.evaluate((r) => window.__fake.release('mcp_test', r), t.reply);
      await p.waitForFunction(() => document.getElementById('mcp-msg').className !== '');
      assert.deepEqual([await p.locator('#mcp-msg').textContent(), await p.locator('#mcp-msg').getAttribute('class')], [t.msg, t.cls]);
      assert.deepEqual((await callsOf(p, 'mcp_test')).map((c) => c.args), [{ name: 'fs' }]);
      await s.close();
    });
  }

  test('MCP 移除: asks, removes and relists; a failure in red', async () => {
    const s = await dialog({ mcp_list: { value: { servers: servers.slice(0, 1), config_error: null } }, mcp_remove: { seq: [{ value: {} }, { reject: '没有这个 MCP server' }] } });
    const p = s.page;
    const asked = [];
    for (const yes of [false, true, true]) { await p.click('.mcp-item .mi-del'); asked.push(await answer(p, yes)); await p.waitForTimeout(40); }
    assert.deepEqual(asked, ['移除 MCP「fs」?', '移除 MCP「fs」?', '移除 MCP「fs」?']);
    assert.equal((await callsOf(p, 'mcp_remove')).length, 2);
    assert.equal((await callsOf(p, 'mcp_list')).length, 2);
    assert.deepEqual([await p.locator('#mcp-msg').textContent(), await p.locator('#mcp-msg').getAttribute('class')], ['没有这个 MCP server', 'err']);
    await s.close();
  });

  test('MCP 添加: both fields required; the whole line goes in command with empty args; the trust choice stays', async () => {
    const s = await dialog({ mcp_save: { seq: [{ value: {} }, { reject: '启动命令不能为空' }] } });
    const p = s.page;
    for (const [n, c] of [['', 'npx x'], ['fs', '  ']]) {
      await p.fill('#mcp-name', n);
      await p.fill('#mcp-cmd', c);
      await p.click('#mcp-save');
      assert.deepEqual([await p.locator('#mcp-msg').textContent(), await p.locator('#mcp-msg').getAttribute('class')], ['名字和启动命令都要填', 'err']);
    }
    assert.equal((await callsOf(p, 'mcp_save')).length, 0);
    await p.fill('#mcp-name', ' fs ');
    await p.fill('#mcp-cmd', ' npx -y @modelcontextprotocol/server-filesystem /tmp ');
    await p.selectOption('#mcp-trust', 'trusted');
    await p.click('#mcp-save');
    await p.waitForFunction(() => document.getElementById('mcp-msg').className === 'ok');
    assert.deepEqual((await callsOf(p, 'mcp_save')).map((c) => c.args),
      [{ name: 'fs', command: 'npx -y @modelcontextprotocol/server-filesystem /tmp', args: '', trust: 'trusted' }]);
    assert.equal(await p.locator('#mcp-msg').textContent(), '已添加,点「测试」确认能连上');
    assert.deepEqual([await p.inputValue('#mcp-name'), await p.inputValue('#mcp-cmd'), await p.inputValue('#mcp-trust')], ['', '', 'trusted']);
    assert.equal((await callsOf(p, 'mcp_list')).length, 2);
    await p.fill('#mcp-name', 'x');
    await p.fill('#mcp-cmd', 'y');
    await p.click('#mcp-save');
    await p.waitForFunction(() => document.getElementById('mcp-msg').className === 'err');
    assert.equal(await p.locator('#mcp-msg').textContent(), '启动命令不能为空');
    assert.equal(await p.inputValue('#mcp-name'), 'x');
    await s.close();
  });
});

describe('update notice', () => {
  const offer = { value: { current: '0.4.0', notes: '修了很多', update: true, url: 'https://dl.example/p.dmg', version: '0.5.0' } };
  const pill = (p) => p.locator('#update-pill');

  test('no update, a failing check or a missing reply: no pill', async () => {
    for (const r of [{ value: { current: '0.4.0', update: false } }, { reject: 'x' }, { value: null }, { value: { update: 'true', version: '9' } }]) {
      const s = await chat({ check_update: r });
      await s.page.waitForTimeout(30);
      assert.equal(await pill(s.page).isVisible(), false);
      await s.close();
    }
  });

  test('offer, cancel, download with clicks ignored meanwhile, failure brings the offer back, success hides it', async () => {
    const s = await chat({ check_update: offer, download_update: { hold: true } });
    const p = s.page;
    await pill(p).waitFor();
    assert.equal(await pill(p).innerText(), '✨ 有新版 0.5.0 · 更新');
    await pill(p).click();
    // Says where the file goes; nothing about dragging it anywhere.
    assert.equal(await answer(p, false), '下载新版 0.5.0?\n\n修了很多\n\n新版会下载到你的下载文件夹,下好后这里会告诉你文件在哪。');
    assert.equal((await callsOf(p, 'download_update')).length, 0);
    await pill(p).click();
    await answer(p, true);
    await p.waitForFunction(() => window.__fake.heldCount('download_update') === 1);
    assert.equal(await pill(p).innerText(), '下载中…');
    await pill(p).click();
    await p.waitForTimeout(30);
    assert.equal(await p.locator('#ask-modal.open').count(), 0, 'no second confirmation while downloading');
    await p.evaluate(() => window.__fake.release('download_update', { reject: '下载失败: 404' }));
    await p.locator('.errline').waitFor();
    assert.equal(await p.locator('.errline').innerText(), '下载失败: 404');
    assert.equal(await pill(p).innerText(), '✨ 有新版 0.5.0 · 更新');
    await pill(p).click();
    await answer(p, true);
    await p.waitForFunction(() => window.__fake.heldCount('download_update') === 1);
    await p.evaluate(() => window.__fake.release('download_update', { value: '已下载到 ~/Downloads/p.dmg' }));
    await p.locator('.statusline').waitFor();
    assert.equal(await p.locator('.statusline').innerText(), '已下载到 ~/Downloads/p.dmg');
    assert.equal(await pill(p).isVisible(), false);
    assert.deepEqual((await callsOf(p, 'download_update')).map((c) => c.args), [{ url: 'https://dl.example/p.dmg' }, { url: 'https://dl.example/p.dmg' }]);
    await s.close();
  });

  test('notes absent: the confirmation has an empty middle', async () => {
    const s = await chat({ check_update: { value: { update: true, url: 'u', version: '1.0' } } });
    const p = s.page;
    await pill(p).click();
    assert.equal(await answer(p, false), '下载新版 1.0?\n\n\n\n新版会下载到你的下载文件夹,下好后这里会告诉你文件在哪。');
    await s.close();
  });
});
