// What the page shows of a task is what happened: a retried answer, a failure's cause, a refused
// confirmation card, a double click on 发送, the rail beside the composer, a long model menu, and
// the texts that name the platform.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, openPage, openChat, send, column, emit, callsOf, ROOT, reopened as reopenedIn } from './harness.mjs';

const box = useBrowser();

const chat = (replies, opts) => openChat(box.browser, replies, opts);
const reopened = (msgs) => reopenedIn(box.browser, msgs);

describe('a model call made again', () => {
  const cases = [
    { name: 'a stream broken after some text', first: [{ type: 'delta', text: '第一次半截' }],
      discard: { type: 'discard', text: '第一次半截', think: '' } },
    { name: 'reasoning and text of the broken attempt', first: [{ type: 'think', text: '想一下' }, { type: 'delta', text: '半' }, { type: 'delta', text: '截' }],
      discard: { type: 'discard', text: '半截', think: '想一下' } },
    { name: 'an in-stream error shown live', first: [{ type: 'delta', text: '\n[模型流错误: Overloaded]' }],
      discard: { type: 'discard', text: '\n[模型流错误: Overloaded]', think: '' } },
  ];
  for (const c of cases) {
    test(`${c.name}: the screen ends as the reopened session shows it`, async () => {
      const s = await chat();
      const p = s.page;
      await send(p, '你好');
      await emit(p, ...c.first);
      await emit(p, c.discard, { type: 'status', text: '连接抖了一下,重试中…' },
        { type: 'delta', text: '第二次' }, { type: 'delta', text: '完整回答' },
        { type: 'done', text: '第二次完整回答', status: 'completed', plan_ready: false }, { type: 'idle', status: 'completed' });
      const live = await column(p);
      assert.deepEqual(live, [['msg user', '你好'], ['msg bot', '第二次完整回答']]);
      assert.deepEqual(await reopened([{ role: 'user', content: '你好' }, { role: 'assistant', content: '第二次完整回答' }]), live);
      await s.close();
    });
  }

  test('text of an earlier answer in the same bubble stays', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '你好');
    await emit(p, { type: 'delta', text: '已完成。' }, { type: 'status', text: '校验中(检测到未经执行的完成声明)…' },
      { type: 'delta', text: '断了' }, { type: 'discard', text: '断了', think: '' }, { type: 'delta', text: '重来' });
    await p.waitForTimeout(30);
    assert.deepEqual(await column(p), [['msg user', '你好'], ['msg bot', '已完成。重来']]);
    await s.close();
  });
});

describe('a failed task', () => {
  test('a failed model call shows its error once, as the red line', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '你好');
    const error = '模型调用失败: HTTP 401 Unauthorized: {"error":"bad key"}';
    await emit(p, { type: 'status', text: '连接抖了一下,重试中…' }, { type: 'error', text: error },
      { type: 'done', text: error, status: 'failed', plan_ready: false }, { type: 'idle', status: 'failed' });
    // The status and the service's own message; the body is behind 详情.
    assert.deepEqual(await column(p), [['msg user', '你好'], ['errline', '模型调用失败: HTTP 401 Unauthorized: bad key详情']]);
    await s.close();
  });

  test('an answer the network cut on the last attempt stays, marked, above its error', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '你好');
    const error = '模型调用失败: 回答被截断: 连接在回答结束之前关闭了';
    await emit(p, { type: 'delta', text: '第一次半截' }, { type: 'discard', text: '第一次半截', think: '' },
      { type: 'status', text: '连接抖了一下,重试中…' }, { type: 'delta', text: '第二次也断了' },
      { type: 'delta', text: '\n\n(回答被截断)' }, { type: 'error', text: error },
      { type: 'done', text: error, status: 'failed', plan_ready: false }, { type: 'idle', status: 'failed' });
    const live = await column(p);
    assert.deepEqual(live, [['msg user', '你好'], ['msg bot', '第二次也断了\n\n(回答被截断)'], ['errline', error]]);
    assert.deepEqual(await reopened([{ role: 'user', content: '你好' },
      { role: 'assistant', content: '第二次也断了\n\n(回答被截断)', error }]), live);
    await s.close();
  });

  test('the step limit and refusals keep their notice as the answer', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '你好');
    const notice = '这个任务没有做完:步数已到上限或多次操作未获允许。已做的部分以上面的工具记录为准;告诉我「继续」可以接着推进,或换个方式描述目标。';
    await emit(p, { type: 'done', text: notice, status: 'failed', plan_ready: false }, { type: 'idle', status: 'failed' });
    assert.deepEqual(await column(p), [['msg user', '你好'], ['msg bot', notice]]);
    await s.close();
  });
});

describe('a confirmation card the task refused', () => {
  const cases = [
    { name: 'stopped while it waited', preview: '(用户已停止任务,未执行)', click: null },
    { name: 'its time limit passed', preview: '【操作未执行】用户拒绝了「删除: ~/old.txt」。这个操作没有发生。', click: null },
    { name: 'allowed as the stop came', preview: '(用户已停止任务,未执行)', click: '.allow' },
  ];
  for (const c of cases) {
    test(`${c.name}: the card shows the refusal and takes no click`, async () => {
      const s = await chat();
      const p = s.page;
      await send(p, '删掉旧文件');
      await emit(p, { type: 'tool_start', id: 'c1', name: 'trash_path', summary: '删除: ~/old.txt' },
        { type: 'confirm', id: 'c1', title: '删除 ~/old.txt', detail: '{}' });
      if (c.click) await p.click('#cf-c1 ' + c.click);
      const answered = (await callsOf(p, 'resolve_confirm')).length;
      await emit(p, { type: 'tool_end', id: 'c1', ok: false, denied: true, preview: c.preview });
      assert.equal(await p.locator('#cf-c1 .c-title').innerText(), '⊘ 已拒绝');
      // A late click reaches nothing.
      await p.locator('#cf-c1 .allow').click({ force: true });
      await p.locator('#cf-c1 .deny').click({ force: true });
      await p.waitForTimeout(30);
      assert.equal((await callsOf(p, 'resolve_confirm')).length, answered);
      assert.equal(await p.locator('#cf-c1 .c-title').innerText(), '⊘ 已拒绝');
      assert.equal(await p.locator('.tool-row .tg-ic').innerText(), '⊘');
      await s.close();
    });
  }

  test('a card allowed in time stays allowed', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '删掉旧文件');
    await emit(p, { type: 'tool_start', id: 'c1', name: 'trash_path', summary: '删除: ~/old.txt' },
      { type: 'confirm', id: 'c1', title: '删除 ~/old.txt', detail: '{}' });
    await p.click('#cf-c1 .allow');
    await emit(p, { type: 'tool_end', id: 'c1', ok: true, denied: false, preview: '已移入' });
    assert.equal(await p.locator('#cf-c1 .c-title').innerText(), '✓ 已允许');
    assert.deepEqual((await callsOf(p, 'resolve_confirm')).map((c) => c.args), [{ id: 'c1', approve: true }]);
    await s.close();
  });
});

describe('the send button', () => {
  test('a double click sends once and does not stop; a later click stops', async () => {
    const s = await chat();
    const p = s.page;
    await p.fill('#input', '你好');
    await p.dblclick('#send');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    await p.waitForTimeout(50);
    assert.deepEqual(await callsOf(p, 'stop_task'), []);
    assert.equal(await p.locator('#send').getAttribute('title'), '停止');
    await p.waitForTimeout(550);
    await p.click('#send');
    await p.waitForFunction(() => window.__fake.callsOf('stop_task').length === 1);
    assert.equal((await callsOf(p, 'send_message')).length, 1);
    await s.close();
  });

  test('Enter still stops at once', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '你好');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('stop_task').length === 1);
    await s.close();
  });
});

describe('the rail at narrower widths', () => {
  for (const width of [960, 900, 820]) {
    test(`at ${width} px the rail leaves the composer reachable by clicks`, async () => {
      const s = await chat({}, { viewport: { width, height: 600 } });
      const p = s.page;
      await send(p, '整理');
      await emit(p, { type: 'plan', steps: [{ text: '第一步', status: 'in_progress' }] },
        { type: 'output', kind: 'file', path: '/tmp/a.md', label: 'a.md' }, { type: 'source', url: 'https://example.com/x' });
      assert.equal(await p.evaluate(() => getComputedStyle(document.getElementById('rail')).position), 'fixed');
      // Two lines more in the text field make the composer taller; the rail follows.
      await p.fill('#input', '一\n二\n三');
      await p.dispatchEvent('#input', 'input');
      // The rail follows at the next layout, which a busy machine paints late.
      await p.waitForFunction(() => {
        const [r, c] = ['rail', 'composer'].map((id) => document.getElementById(id).getBoundingClientRect());
        return r.bottom <= c.top + 0.5;
      }, null, { timeout: 15000 }).catch(() => {});
      for (const sel of ['#send', '#btn-model', '#btn-mode', '#input']) {
        const hit = await p.evaluate((q) => {
          const r = document.querySelector(q).getBoundingClientRect();
          const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return document.querySelector(q).contains(at);
        }, sel);
        assert.ok(hit, `${sel} at ${width} px`);
      }
      const [rail, composer] = await p.evaluate(() => ['rail', 'composer'].map((id) => document.getElementById(id).getBoundingClientRect().toJSON()));
      assert.ok(rail.bottom <= composer.top + 0.5, `${rail.bottom} ${composer.top}`);
      await p.waitForTimeout(550);  // past the guard against a double click's second click
      await p.click('#send');
      await p.waitForFunction(() => window.__fake.callsOf('stop_task').length === 1);
      await p.click('#btn-model');
      await p.waitForFunction(() => document.getElementById('model-menu').classList.contains('open'));
      await s.close();
    });
  }
});

describe('a long model menu', () => {
  test('40 models at 1080 × 740: the menu stays in the window and scrolls to its first rows', async () => {
    const models = Array.from({ length: 40 }, (_, i) => 'model-' + i);
    const s = await chat({ list_models: { value: models } });
    const p = s.page;
    await p.click('#btn-model');
    await p.waitForFunction(() => document.querySelectorAll('#model-menu .mi').length === 42);
    const m = await p.evaluate(() => {
      const menu = document.getElementById('model-menu');
      const r = menu.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, btn: document.getElementById('btn-model').getBoundingClientRect().top,
        scroll: menu.scrollHeight, client: menu.clientHeight };
    });
    assert.ok(m.top >= 0, `top ${m.top}`);
    assert.equal(Math.round(m.bottom), Math.round(m.btn - 6));
    assert.ok(m.scroll > m.client, 'the list scrolls');
    // The first row is reached by a click, the last by scrolling.
    await p.click('#model-menu .mi >> text=⚡ 自动(皮沃智能选)');
    await p.waitForFunction(() => window.__fake.callsOf('set_model').length === 1);
    assert.deepEqual((await callsOf(p, 'set_model'))[0].args, { model: 'auto' });
    await p.click('#btn-model');
    await p.waitForFunction(() => document.querySelectorAll('#model-menu .mi').length === 42);
    await p.click('#model-menu .mi >> text=model-39');
    await p.waitForFunction(() => window.__fake.callsOf('set_model').length === 2);
    await s.close();
  });
});

describe('small things the page showed wrong', () => {
  test('Enter in the settings model field while an input method composes applies nothing', async () => {
    const s = await chat();
    const p = s.page;
    await p.click('#open-settings');
    await p.fill('#set-model-input', 'deep');
    await p.evaluate(() => document.getElementById('set-model-input').dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true })));
    await p.waitForTimeout(30);
    assert.deepEqual(await callsOf(p, 'set_model'), []);
    assert.equal(await p.inputValue('#set-model-input'), 'deep');
    await p.press('#set-model-input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('set_model').length === 1);
    await s.close();
  });

  test('at 820 × 560 the key screen fits whole, also with the detected providers', async () => {
    const results = [{ provider_id: 'deepseek', label: 'DeepSeek', ok: true, models: ['deepseek-chat'], default_model: 'deepseek-chat', error: '' }];
    const s = await openPage(box.browser, { viewport: { width: 820, height: 560 },
      replies: { get_state: { value: { activated: false, version: '0.4.0' } }, detect_key: { value: results } } });
    const p = s.page;
    await p.locator('#activate').waitFor({ state: 'visible' });
    const inside = () => p.evaluate(() => {
      const r = document.getElementById('act').getBoundingClientRect();
      return [r.top >= 0, r.bottom <= window.innerHeight];
    });
    assert.deepEqual(await inside(), [true, true]);
    await p.fill('#keyinput', 'sk-x');
    await p.click('#actbtn');
    await p.locator('#actresult').waitFor();
    assert.deepEqual(await inside(), [true, true]);
    await s.close();
  });

  test('a group whose only call failed shows the failure and stays open', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '跑一下');
    await emit(p, { type: 'tool_start', id: 't1', name: 'run_shell', summary: '执行: false' },
      { type: 'tool_end', id: 't1', ok: false, denied: false, preview: '工具失败: 退出码 1' });
    assert.equal(await p.locator('.toolgroup').getAttribute('class'), 'toolgroup open');
    assert.ok(await p.locator('.tool-row .ic-bad').isVisible());
    // The preview opens with a transition from no height: on a busy machine its first frame comes late.
    await p.locator('.tool-row .tr-prev').waitFor({ state: 'visible', timeout: 10000 });
    // A group whose calls all succeeded closes as before.
    await emit(p, { type: 'done', text: '', status: 'completed', plan_ready: false }, { type: 'idle', status: 'completed' });
    await send(p, '再看看');
    await emit(p, { type: 'tool_start', id: 't2', name: 'list_dir', summary: '浏览: ~' },
      { type: 'tool_end', id: 't2', ok: true, denied: false, preview: 'a' });
    assert.equal(await p.locator('.toolgroup').nth(1).getAttribute('class'), 'toolgroup');
    await s.close();
  });

  for (const [name, done] of [['the stopped marker', { type: 'done', text: '(已停止)', status: 'stopped', plan_ready: false }],
    ['the end of a task', { type: 'done', text: '整理好了。', status: 'completed', plan_ready: false }]]) {
    test(`${name} is scrolled into view`, async () => {
      const s = await chat({}, { viewport: { width: 1080, height: 500 } });
      const p = s.page;
      await send(p, '开始');
      const long = Array.from({ length: 60 }, (_, i) => '第 ' + i + ' 行').join('\n');
      await emit(p, { type: 'delta', text: long }, { type: 'tool_start', id: 'r1', name: 'list_dir', summary: '浏览: ~' },
        { type: 'tool_end', id: 'r1', ok: true, denied: false, preview: 'x' });
      await p.waitForTimeout(50);
      // Followed to the end so far (a view the user scrolled back stays where it is).
      await p.evaluate(() => { document.getElementById('stream').style.scrollBehavior = 'auto'; });
      await emit(p, done, { type: 'idle', status: done.status });
      await p.waitForFunction(() => {
        const st = document.getElementById('stream').getBoundingClientRect();
        const b = document.querySelector('#streaminner > :last-child').getBoundingClientRect();
        return b.top >= st.top && b.bottom <= st.bottom + 1;
      }, null, { timeout: 5000 });
      await s.close();
    });
  }
});

describe('texts that name the platform', () => {
  const OTHER = /\bMac\b|macOS|zsh|Windows|PowerShell|⌘|⌥/;

  test('the page names Linux, Alt+G and the mode menu key it binds', async () => {
    const s = await chat();
    const p = s.page;
    assert.equal(await p.locator('#hint').innerText(), 'Alt+G 随时呼出 · 危险操作会先问你 · 全程留痕可回看');
    assert.equal(await p.locator('.hero-title').innerText(), '我是 皮沃,这台 Linux 电脑我熟。要做什么?');
    await p.click('#btn-mode');
    const key = await p.locator('#mode-menu .menu-head .kh').innerText();
    assert.equal(key, 'Ctrl+Shift+M');
    await p.click('#stream');
    await p.focus('#input');
    await p.keyboard.press('Control+Shift+KeyM');
    assert.equal(await p.evaluate(() => document.getElementById('mode-menu').classList.contains('open')), true);
    await s.close();
  });

  test('no text of the page names another platform', () => {
    const html = fs.readFileSync(path.join(ROOT, 'ui/index.html'), 'utf8');
    const hits = html.split('\n').map((l, i) => [i + 1, l]).filter(([, l]) => OTHER.test(l));
    assert.deepEqual(hits, []);
  });
});
