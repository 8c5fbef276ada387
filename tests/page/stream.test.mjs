// The conversation stream: events from the task, sending and stopping, the rail and the markdown.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, emit, callsOf } from './harness.mjs';

const box = useBrowser();

async function chat(opts = {}) {
  const s = await openPage(box.browser, opts);
  if (!opts.clock) await s.page.waitForFunction(() => window.__fake.names().includes('check_update'));
  return s;
}
async function send(p, text) {
  const before = (await callsOf(p, 'send_message')).length;
  await p.fill('#input', text);
  await p.press('#input', 'Enter');
  await p.waitForFunction((n) => window.__fake.callsOf('send_message').length > n, before);
}
// The column as [class, text] pairs, top to bottom.
const items = (p) => p.evaluate(() => [...document.getElementById('streaminner').children]
  .map((e) => [e.className, e.innerText.replace(/\s+/g, ' ').trim()]));
const kinds = async (p) => (await items(p)).map((i) => i[0]);

describe('grouping of a task\'s items', () => {
  test('three model steps: each round\'s text is a reply of its own, above the group of its calls', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '整理下载');
    await emit(p,
      { type: 'think', text: '想法一' }, { type: 'delta', text: '第一段' },
      { type: 'tool_start', id: 'a', name: 'list_dir', summary: '浏览: ~/Downloads' },
      { type: 'tool_end', id: 'a', ok: true, denied: false, preview: 'x' },
      { type: 'think', text: '想法二' }, { type: 'delta', text: '第二段' },
      { type: 'tool_start', id: 'b', name: 'run_shell', summary: '执行: ls' },
      { type: 'tool_end', id: 'b', ok: true, denied: false, preview: 'y' },
      { type: 'think', text: '想法三' }, { type: 'delta', text: '第三段' },
      { type: 'done', text: '第三段', status: 'completed', plan_ready: false }, { type: 'idle', status: 'completed' });
    assert.deepEqual(await items(p), [
      ['msg user', '整理下载'],
      ['think', '思考 想法一'],
      ['msg bot', '复制 第一段'],
      ['toolgroup', '🐿️ 完成 1 个操作 ▸'],
      ['think', '思考 想法二'],
      ['msg bot', '复制 第二段'],
      ['toolgroup', '🐿️ 完成 1 个操作 · 1 条命令 ▸'],
      ['think', '思考 想法三'],
      ['msg bot', '复制 第三段'],
    ]);
    assert.deepEqual(await p.locator('.tool-row').evaluateAll((l) => l.map((r) => r.textContent)),
      ['✓浏览: ~/Downloadsx', '✓执行: lsy']);
    assert.equal(await p.getAttribute('#send', 'title'), '发送');
    await s.close();
  });

  test('group head counts rows, commands and the running state', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, 'x');
    const head = () => p.locator('.toolgroup .tg-sum').last().innerText();
    await emit(p, { type: 'tool_start', id: '1', name: 'run_shell', summary: 's1' });
    assert.equal(await head(), '正在处理 · 1 个操作 · 1 条命令');
    assert.equal(await p.locator('.toolgroup.open').count(), 1);
    await emit(p, { type: 'tool_start', id: '2', name: 'read_file', summary: 's2' },
      { type: 'tool_end', id: '1', ok: true, denied: false, preview: '' });
    assert.equal(await head(), '正在处理 · 2 个操作 · 1 条命令');
    await emit(p, { type: 'tool_end', id: '2', ok: true, denied: false, preview: '' });
    assert.equal(await head(), '完成 2 个操作 · 1 条命令');
    assert.equal(await p.locator('.toolgroup.open').count(), 0);
    // A row added to a closed group leaves it closed and running again.
    await emit(p, { type: 'tool_start', id: '3', name: 'read_file', summary: 's3' });
    assert.equal(await head(), '正在处理 · 3 个操作 · 1 条命令');
    assert.equal(await p.locator('.toolgroup.open').count(), 0);
    assert.equal(await p.locator('.toolgroup').count(), 1);
    await s.close();
  });

  const endings = [
    { name: 'ok', ev: { ok: true, denied: false, preview: 'fine' }, icon: '✓', cls: 'tg-ic ic-ok', open: false },
    { name: 'failed', ev: { ok: false, denied: false, preview: '工具失败: no' }, icon: '✗', cls: 'tg-ic ic-bad', open: true },
    { name: 'denied over ok', ev: { ok: true, denied: true, preview: '' }, icon: '⊘', cls: 'tg-ic ic-deny', open: false },
    { name: 'denied and failed', ev: { ok: false, denied: true }, icon: '⊘', cls: 'tg-ic ic-deny', open: false },
  ];
  for (const e of endings) {
    test(`tool_end ${e.name}: icon, preview and whether the row opens`, async () => {
      const s = await chat();
      const p = s.page;
      await send(p, 'x');
      await emit(p, { type: 'tool_start', id: 'r', name: 'read_file', summary: '读取: a' }, Object.assign({ type: 'tool_end', id: 'r' }, e.ev));
      const row = p.locator('#tr-r');
      assert.equal(await row.locator('.spin').count(), 0);
      assert.equal(await row.locator('.tr-head > .tg-ic').innerText(), e.icon);
      assert.equal(await row.locator('.tr-head > .tg-ic').getAttribute('class'), e.cls);
      assert.equal(await row.locator('.tr-prev').textContent(), e.ev.preview || '');
      assert.equal(await row.evaluate((r) => r.classList.contains('open')), e.open);
      await s.close();
    });
  }

  test('tool_end for an unknown or already ended row changes nothing', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, 'x');
    await emit(p, { type: 'tool_start', id: 'r', name: 'read_file', summary: 'a' },
      { type: 'tool_end', id: 'r', ok: true, denied: false, preview: 'first' },
      { type: 'tool_end', id: 'r', ok: false, denied: false, preview: 'second' },
      { type: 'tool_end', id: 'nobody', ok: false, denied: false, preview: 'third' });
    assert.equal(await p.locator('#tr-r .tr-prev').textContent(), 'first');
    assert.equal(await p.locator('#tr-r .tg-ic').innerText(), '✓');
    assert.equal(await p.locator('.toolgroup .tg-sum').innerText(), '完成 1 个操作');
    await s.close();
  });

  test('a repeated tool-call id ends the last row with that id, and ids with selector characters work', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, 'x');
    const id = 'call"] #x, .y';
    await emit(p, { type: 'tool_start', id, name: 'read_file', summary: 'old' },
      { type: 'tool_end', id, ok: true, denied: false, preview: 'old done' },
      { type: 'delta', text: '中间' },
      { type: 'tool_start', id, name: 'read_file', summary: 'new' },
      { type: 'tool_end', id, ok: false, denied: false, preview: 'new failed' });
    const previews = await p.locator('.tool-row .tr-prev').allTextContents();
    assert.deepEqual(previews, ['old done', 'new failed']);
    // The text between the calls starts the second call's group.
    assert.equal(await p.locator('.toolgroup').count(), 2);
    await s.close();
  });

  test('a confirmation ends the group; after the click and tool_end the group completes and new items go below the card', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '删掉它');
    await emit(p, { type: 'delta', text: '我来删' },
      { type: 'tool_start', id: 'c1', name: 'trash_path', summary: '删除: ~/a' },
      { type: 'confirm', id: 'c1', title: '删除文件', detail: '{\n  "path": "~/a"\n}' });
    const card = p.locator('#cf-c1');
    assert.equal(await card.locator('.c-title').innerText(), '⚠️ 需要你点头:删除文件');
    assert.equal(await card.locator('.c-detail').textContent(), '{\n  "path": "~/a"\n}');
    await card.locator('.allow').click();
    assert.equal(await card.locator('.c-title').innerText(), '✓ 已允许');
    assert.equal(await card.evaluate((c) => c.classList.contains('decided')), true);
    await p.waitForFunction(() => window.__fake.callsOf('resolve_confirm').length === 1);
    assert.deepEqual((await callsOf(p, 'resolve_confirm')).map((c) => c.args), [{ id: 'c1', approve: true }]);
    await emit(p, { type: 'tool_end', id: 'c1', ok: true, denied: false, preview: '已移到回收站' },
      { type: 'tool_start', id: 'c2', name: 'list_dir', summary: '浏览: ~' },
      { type: 'tool_end', id: 'c2', ok: true, denied: false, preview: '' },
      { type: 'delta', text: '删好了' });
    assert.deepEqual(await kinds(p), ['msg user', 'msg bot', 'toolgroup', 'confirm decided', 'toolgroup', 'msg bot']);
    const heads = await p.locator('.toolgroup .tg-sum').allInnerTexts();
    assert.deepEqual(heads, ['完成 1 个操作', '完成 1 个操作']);
    assert.equal(await p.locator('.toolgroup.open').count(), 0);
    assert.equal(await p.locator('.msg.bot .bubble').last().innerText(), '删好了');
    await s.close();
  });

  test('refusing a card marks it refused and answers false; a decided card takes no second answer', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, 'x');
    await emit(p, { type: 'confirm', id: 'k', title: 't', detail: 'd' });
    await p.locator('#cf-k .deny').click();
    assert.equal(await p.locator('#cf-k .c-title').innerText(), '⊘ 已拒绝');
    await p.evaluate(() => document.querySelector('#cf-k .allow').click());
    await p.waitForTimeout(50);
    assert.deepEqual((await callsOf(p, 'resolve_confirm')).map((c) => c.args), [{ id: 'k', approve: false }]);
    assert.equal(await p.locator('#cf-k .c-title').innerText(), '⊘ 已拒绝');
    await s.close();
  });
});

describe('replies', () => {
  test('a fenced block streamed in pieces stays text until its closing fence arrives', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, 'x');
    await emit(p, { type: 'delta', text: '看:\n``' }, { type: 'delta', text: '`python\nprint(1)\n' });
    const bubble = p.locator('.bubble');
    assert.equal(await bubble.locator('pre').count(), 0);
    assert.match(await bubble.innerText(), /```python/);
    await emit(p, { type: 'delta', text: 'print(2)\n`' });
    assert.equal(await bubble.locator('pre').count(), 0);
    await emit(p, { type: 'delta', text: '``\n完' });
    assert.equal(await bubble.locator('pre').count(), 1);
    assert.equal(await bubble.locator('pre code').textContent(), 'print(1)\nprint(2)');
    assert.doesNotMatch(await bubble.innerText(), /```/);
    await s.close();
  });

  const dones = [
    { name: 'after streamed text: the text is not shown again',
      events: [{ type: 'delta', text: '已完成' }, { type: 'done', text: '已完成', status: 'completed' }],
      column: [['msg user', 'q'], ['msg bot', '复制 已完成']] },
    { name: 'after an error: the text becomes a new reply below the error',
      events: [{ type: 'delta', text: '  ' }, { type: 'error', text: '模型失败' }, { type: 'done', text: '最终回答', status: 'failed' }],
      column: [['msg user', 'q'], ['errline', '模型失败'], ['msg bot', '复制 最终回答']] },
    { name: 'stopped with empty text and no reply: only the stop mark follows',
      events: [{ type: 'tool_start', id: 't', name: 'x', summary: 'x' }, { type: 'done', text: '', status: 'stopped' }],
      column: [['msg user', 'q'], ['toolgroup open', '🐿️ 正在处理 · 1 个操作 ▸ x'], ['stop-mark', '已停止']] },
    { name: 'plan ready: the execute-plan block follows the reply',
      events: [{ type: 'plan', steps: [{ text: '看', status: 'pending' }] }, { type: 'delta', text: '计划如下' }, { type: 'done', text: '', plan_ready: true }],
      column: [['msg user', 'q'], ['msg bot', '复制 计划如下'], ['exec-wrap', '✓ 开始执行这个计划 会切到「询问」模式按上面计划落地,危险操作仍会先问你']] },
  ];
  for (const d of dones) {
    test(`done ${d.name}`, async () => {
      const s = await chat();
      await send(s.page, 'q');
      await emit(s.page, ...d.events);
      assert.deepEqual(await items(s.page), d.column);
      await s.close();
    });
  }

  test('the copy button copies its own reply\'s raw markdown, also while a later reply streams', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, 'q');
    await emit(p, { type: 'delta', text: '**粗** 和 `码`' }, { type: 'done', text: '' }, { type: 'idle' });
    await send(p, 'q2');
    await emit(p, { type: 'delta', text: '第二个' });
    await p.locator('.msg.bot').first().hover();
    await p.locator('.msg.bot .copy').first().click();
    await p.locator('.msg.bot').last().hover();
    await p.locator('.msg.bot .copy').last().click();
    assert.deepEqual(await p.evaluate(() => window.__copied), ['**粗** 和 `码`', '第二个']);
    await s.close();
  });

  // Only changed blocks are replaced while a reply streams; the document must stay what the whole
  // markup would give, whatever the pieces (a run of line breaks may sit in several text nodes).
  // Runs in the page: true, or the two markups that differ.
  function sameAsWholeMarkup() {
    const live = document.querySelector('.bubble');
    const b = live.cloneNode(true);
    for (const run of b.querySelectorAll('.md-run')) run.replaceWith(...run.childNodes);
    b.normalize();
    const fresh = document.createElement('div');
    fresh.className = 'bubble';
    fresh.innerHTML = md(live._raw);
    return b.isEqualNode(fresh) || [b.innerHTML, fresh.innerHTML];
  }
  const streamed = [
    ['a list that grows, then a paragraph', ['- a', '\n- b', '\n', '- c\nx', 'y\n\n# h']],
    ['a fence closing in the middle turns lines into one block', ['p1\n```\nl1\n', 'l2\n', '``', '`\nafter\n- i', 'tem']],
    ['blocks removed at the end and a list ending', ['- a\n- b\n\n', 'q'], ],
    ['a new block equal to the old last one', ['x\n- i', '\n\n- i', '\n\n- i']],
    ['markup across lines and lines becoming empty', ['**a', '** `b', '` https://x.y/', 'z) \n\n\n', 'end']],
    ['a fence open over many lines, then closed', ['intro\n```py\n', 'a = 1\n', 'b = 2\n- c', ' = 3\n', '``', '`\nafter\n', 'x']],
    ['runs of four and five backticks', ['````\nq\n', 'r\n', '`', '``\n- a\n', 'b\n`````\n', 's\n']],
    ['a fence after a list, never closed', ['- a\n- b\n```\n', 'l1\n', 'l2\n- c\n', '\n']],
    ['CRLF split between pieces', ['- a\r', '\n- b\r\n# h\r', '\n', 'p\r\n', '```\r\nc\r\n``', '`\r\n']],
    ['fences inside paragraph lines', ['x ```a```', ' y\n```', 'b\n', 'c```\nz\n', '\u0001``', '`q']],
  ];
  for (const [name, pieces] of streamed) {
    test(`streamed rendering equals the whole markup: ${name}`, async () => {
      const s = await chat();
      const p = s.page;
      await send(p, 'q');
      for (const piece of pieces) {
        await emit(p, { type: 'delta', text: piece });
        const same = await p.evaluate(sameAsWholeMarkup);
        assert.equal(same, true, `after ${JSON.stringify(piece)}: ${JSON.stringify(same)}`);
      }
      await s.close();
    });
  }

  // A long reply of every kind of block, in pieces of 1 to 19 characters; the document is compared
  // with the whole markup every `every` pieces and at the end.
  for (const [size, every] of [[20000, 1], [200000, 61]]) {
    test(`a reply of ${size} characters streams to its whole markup`, async () => {
      const s = await chat();
      const p = s.page;
      await send(p, 'q');
      const bad = await p.evaluate(async ({ size, every, sameSource }) => {
        const parts = [];
        for (let i = 0, n = 0; n < size; i++) {
          const part = [
            `### 第 ${i} 部分\n`, `说明 **重点** 和 \`code_${i}\`,见 https://e.com/d/${i}。\n`,
            `- 项 ${i}.1\n* 项 ${i}.2\r\n\n`, '```js\n' + Array.from({ length: i % 40 }, (_, k) => `let v${k} = ${k};\n`).join('') + '```\n',
            i % 7 === 3 ? '````\n四个\n```\n' : '', i % 11 === 5 ? '- 列表后接代码 ```x``` 尾\n' : '',
          ][i % 6];
          parts.push(part);
          n += part.length;
        }
        const text = parts.join('').slice(0, size);
        let seed = 7;
        const pieces = [];
        for (let at = 0; at < text.length;) {
          seed = (seed * 1103515245 + 12345) % 2147483648;
          const len = 1 + (seed % 19);
          pieces.push(text.slice(at, at + len));
          at += len;
        }
        const whole = (0, eval)('(' + sameSource + ')');
        const same = () => whole() === true;
        for (let i = 0; i < pieces.length; i++) {
          window.__fake.emit({ type: 'delta', text: pieces[i] });
          await Promise.resolve();
          if ((i % every === 0 || i === pieces.length - 1) && !same()) return { piece: i, raw: document.querySelector('.bubble')._raw.slice(-300) };
        }
        // Finished blocks are gathered, so the end of a long reply lays out a short list.
        const top = document.querySelector('.bubble').childElementCount;
        if (top > 12 + size / 2000) return `the reply holds ${top} boxes of its own`;
        return document.querySelector('.bubble')._raw === text ? null : 'text differs';
      }, { size, every, sameSource: sameAsWholeMarkup.toString() });
      assert.equal(bad, null, JSON.stringify(bad));
      await s.close();
    });
  }

  test('a reply whose raw text is blank when it ends is removed', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, 'q');
    await emit(p, { type: 'delta', text: ' \n ' }, { type: 'tool_start', id: 'a', name: 'x', summary: 's' });
    assert.deepEqual(await kinds(p), ['msg user', 'toolgroup open']);
    await s.close();
  });
});

describe('sending', () => {
  test('send while busy stops the task and leaves the input as it is', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '第一件事');
    assert.equal(await p.getAttribute('#send', 'title'), '停止');
    assert.equal(await p.locator('#send').evaluate((b) => b.classList.contains('stop')), true);
    assert.equal(await p.locator('#stop-ic').isVisible(), true);
    assert.equal(await p.locator('#send-ic').isVisible(), false);
    await p.fill('#input', '第二件事');
    // Past the double-click guard, a click on the button is a stop.
    await p.waitForFunction(() => performance.now() - sentAt >= STOP_CLICK_GUARD_MS);
    await p.click('#send');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('stop_task').length === 2);
    assert.equal((await callsOf(p, 'send_message')).length, 1);
    assert.equal(await p.inputValue('#input'), '第二件事');
    assert.equal(await p.locator('.msg.user').count(), 1);
    await emit(p, { type: 'idle', status: 'stopped' });
    assert.equal(await p.getAttribute('#send', 'title'), '发送');
    assert.equal(await p.locator('#send-ic').isVisible(), true);
    await s.close();
  });

  test('send_message carries the session, trimmed text, mode and images', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '  你好 \n');
    const [c] = await callsOf(p, 'send_message');
    assert.deepEqual(c.args, { sessionId: 's1000', text: '你好', mode: 'ask', images: [] });
    assert.equal(await p.inputValue('#input'), '');
    await s.close();
  });

  test('an empty input without attachments sends nothing', async () => {
    const s = await chat();
    const p = s.page;
    await p.fill('#input', ' \n ');
    await p.click('#send');
    await p.waitForTimeout(50);
    assert.equal((await callsOf(p, 'send_message')).length, 0);
    await s.close();
  });

  test('a refused send_message shows its text, leaves busy, keeps the message and refreshes the list', async () => {
    const s = await chat({ replies: { send_message: { reject: '上一个任务还在进行,先等它完成或点停止' } } });
    const p = s.page;
    const lists = (await callsOf(p, 'sessions_list')).length;
    await send(p, '再来');
    await p.waitForFunction((n) => window.__fake.callsOf('sessions_list').length > n, lists);
    assert.deepEqual(await items(p), [['msg user', '再来'], ['errline', '上一个任务还在进行,先等它完成或点停止']]);
    assert.equal(await p.evaluate(() => S.busy), false);
    await s.close();
  });

  test('without a session id the send asks for one first; a refusal of it leaves everything as it was', async () => {
    const s = await openPage(box.browser, { replies: { session_new: { seq: [{ reject: '无' }, { reject: '无' }, { value: 's77' }] } } });
    const p = s.page;
    await p.locator('.errline').waitFor();
    await p.fill('#input', '你好');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('session_new').length === 2);
    await p.waitForTimeout(30);
    assert.equal(await p.inputValue('#input'), '你好');
    assert.equal(await p.evaluate(() => S.busy), false);
    assert.equal((await callsOf(p, 'send_message')).length, 0);
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    assert.equal((await callsOf(p, 'send_message'))[0].args.sessionId, 's77');
    await s.close();
  });

  test('an error event leaves busy at once', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, 'x');
    await emit(p, { type: 'error', text: '坏了' });
    assert.equal(await p.evaluate(() => S.busy), false);
    assert.equal(await p.getAttribute('#send', 'title'), '发送');
    await s.close();
  });

  test('the execute-plan button switches plan to ask and sends the execute text; while busy it stops instead', async () => {
    const s = await chat();
    const p = s.page;
    await p.evaluate(() => { S.mode = 'plan'; document.getElementById('mode-label').textContent = '计划'; });
    await send(p, '做个计划');
    await emit(p, { type: 'plan', steps: [{ text: '先…', status: 'pending' }] }, { type: 'delta', text: '1. 先…' }, { type: 'done', text: '', plan_ready: true });
    await p.click('.exec-btn');
    await p.waitForFunction(() => window.__fake.callsOf('stop_task').length === 1);
    assert.equal(await p.locator('.exec-wrap').count(), 0);
    assert.equal(await p.evaluate(() => S.mode), 'ask');
    assert.equal(await p.locator('#mode-label').innerText(), '询问');
    assert.equal(await p.inputValue('#input'), '按你上面给出的计划开始执行,逐步完成。');
    await emit(p, { type: 'idle' });
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 2);
    const last = (await callsOf(p, 'send_message'))[1].args;
    assert.deepEqual([last.text, last.mode], ['按你上面给出的计划开始执行,逐步完成。', 'ask']);
    await s.close();
  });

  test('a message of images only: thumbnails above an empty bubble, empty text sent', async () => {
    const s = await chat();
    const p = s.page;
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
    await p.setInputFiles('#fileinput', [{ name: 'a.png', mimeType: 'image/png', buffer: png }]);
    await p.locator('.attach-thumb').waitFor();
    await p.click('#send');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    const [c] = await callsOf(p, 'send_message');
    assert.equal(c.args.text, '');
    assert.equal(c.args.images.length, 1);
    assert.match(c.args.images[0], /^data:image\/png;base64,iVBOR/);
    assert.equal(await p.locator('.msg.user .imgs img').count(), 1);
    assert.equal(await p.locator('.msg.user .b').textContent(), '');
    assert.equal(await p.locator('.attach-thumb').count(), 0);
    await s.close();
  });
});

describe('event delivery', () => {
  test('payload forms: object, JSON text, a record without payload; invalid JSON and unknown types are dropped', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, 'x');
    await p.evaluate(() => {
      window.__fake.emit({ type: 'delta', text: 'A' });
      window.__fake.emit({ type: 'delta', text: 'B' }, true);
      window.__fake.emitRecord({ type: 'delta', text: 'C' });
      window.__fake.emitRecord({ event: 'pv', payload: '{"type":"delta","text":' });
      window.__fake.emitRecord({ event: 'pv', payload: 'null' });
      window.__fake.emit({ type: 'nonsense', text: 'D' });
      window.__fake.emit({ text: 'E' });
    });
    await p.waitForTimeout(20);
    assert.equal(await p.locator('.bubble').innerText(), 'ABC');
    await s.close();
  });

  test('texts from events are shown as text, never as markup', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '<b>user</b>');
    const x = '<img src=x onerror="window.__hit=1">';
    await emit(p, { type: 'think', text: x }, { type: 'tool_start', id: x, name: 'x', summary: x },
      { type: 'tool_end', id: x, ok: false, denied: false, preview: x },
      { type: 'confirm', id: 'c', title: x, detail: x }, { type: 'status', text: x }, { type: 'error', text: x },
      { type: 'plan', steps: [{ text: x, status: 'done' }] }, { type: 'output', kind: 'file', path: x, label: '' },
      { type: 'source', url: x }, { type: 'model', auto: true, model: x, tier: x }, { type: 'delta', text: x });
    await p.waitForTimeout(50);
    assert.equal(await p.locator('#app img:not(#tb-logo):not(#act-logo)').count(), 0);
    assert.equal(await p.locator('#app b:not(#chip-text b):not(#act b)').count(), 0);
    assert.equal(await p.evaluate(() => window.__hit), undefined);
    assert.equal(await p.locator('.tr-sum').textContent(), x);
    assert.equal(await p.locator('.plan-item').textContent(), '✓' + x);
    await s.close();
  });

  test('model event with automatic choice rewrites the model button and the chip; a fixed choice changes nothing', async () => {
    const s = await chat();
    const p = s.page;
    await emit(p, { type: 'model', auto: false, model: 'm', tier: 'fast' });
    assert.equal(await p.locator('#model-label').textContent(), 'deepseek-chat');
    await emit(p, { type: 'model', auto: true, model: 'deepseek-reasoner', tier: 'strong' });
    assert.equal(await p.locator('#model-label').textContent(), '自动 · deepseek-reasoner');
    assert.equal(await p.locator('#chip-text').innerText(), 'DeepSeek · 自动(strong)');
    assert.equal(await p.locator('#chip-text b').innerText(), '自动(strong)');
    await emit(p, { type: 'model', auto: true, model: 'x' });
    assert.equal(await p.locator('#chip-text b').innerText(), '自动()');
    await s.close();
  });

  test('title of the current session refreshes the list; a title of another session does not', async () => {
    const s = await chat();
    const p = s.page;
    const count = async () => (await callsOf(p, 'sessions_list')).length;
    const n0 = await count();
    await emit(p, { type: 'title', id: 's999', title: '别的' });
    await p.waitForTimeout(30);
    assert.equal(await count(), n0);
    await emit(p, { type: 'title', id: 's1000', title: '这个' });
    await p.waitForFunction((n) => window.__fake.callsOf('sessions_list').length === n + 1, n0);
    await s.close();
  });

  test('a status line goes away 5,000 ms after it was shown and ends nothing', async () => {
    const s = await chat({ clock: true });
    const p = s.page;
    await s.tick(100);
    await p.evaluate(() => { S.busy = true; });
    await emit(p, { type: 'delta', text: '前' }, { type: 'status', text: '正在搜索…' }, { type: 'delta', text: '后' });
    await p.evaluate(() => new Promise((r) => queueMicrotask(r)));
    assert.deepEqual(await kinds(p), ['msg bot', 'statusline']);
    assert.equal(await p.locator('.statusline').innerText(), '正在搜索…');
    await s.tick(4990);
    assert.equal(await p.locator('.statusline').count(), 1);
    await s.tick(20);
    assert.equal(await p.locator('.statusline').count(), 0);
    assert.equal(await p.locator('.bubble').innerText(), '前后');
    await s.close();
  });

  test('compaction ends the current items and shows its divider', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, 'x');
    await emit(p, { type: 'delta', text: 'a' }, { type: 'compact', folded: 12 }, { type: 'delta', text: 'b' });
    assert.deepEqual(await items(p), [['msg user', 'x'], ['msg bot', '复制 a'], ['compact-div', '上下文已压缩,较早的对话已折叠为摘要'], ['msg bot', '复制 b']]);
    await s.close();
  });

  test('a thinking block toggles open on click and shows its start once ended', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, 'x');
    await emit(p, { type: 'think', text: '很长的思考\n'.repeat(30) });
    const t = p.locator('.think');
    assert.equal(await t.getAttribute('title'), '点击展开思考');
    assert.ok(await t.evaluate((e) => e.scrollTop) > 0, 'the newest reasoning is in view while it streams');
    await emit(p, { type: 'delta', text: '答' }, { type: 'done', text: '' });
    assert.equal(await t.evaluate((e) => e.scrollTop), 0);
    await t.click();
    assert.equal(await t.evaluate((e) => e.classList.contains('open')), true);
    await t.click();
    assert.equal(await t.evaluate((e) => e.classList.contains('open')), false);
    await s.close();
  });
});

describe('right rail', () => {
  test('plan, outputs and sources: icons, host names, duplicates and clicks', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, 'x');
    assert.equal(await p.locator('#rail').isVisible(), false);
    await emit(p,
      { type: 'plan', steps: [{ text: '甲', status: 'done' }, { text: '乙', status: 'in_progress' }, { text: '丙', status: 'pending' }] },
      { type: 'output', kind: 'image', path: '/tmp/shot.png', label: '' },
      { type: 'output', kind: 'file', path: '/tmp/a.md', label: 'a.md' },
      { type: 'output', kind: 'file', path: '/tmp/a.md', label: 'a.md' },
      { type: 'source', url: 'https://www.example.com/a' }, { type: 'source', url: 'https://www.example.com/a' },
      { type: 'source', url: 'https://example.com/b' }, { type: 'source', url: 'not a url' });
    assert.equal(await p.locator('#rail').isVisible(), true);
    assert.deepEqual(await p.locator('#rail h4').allInnerTexts(), ['进度', '产出', '来源']);
    assert.deepEqual(await p.locator('.plan-item').evaluateAll((l) => l.map((e) => [e.className, e.textContent])),
      [['plan-item done', '✓甲'], ['plan-item doing', '◐乙'], ['plan-item', '○丙']]);
    assert.deepEqual(await p.locator('.out-item').allTextContents(), ['🖼/tmp/shot.png', '📄a.md', '📄a.md']);
    assert.deepEqual(await p.locator('.src-item').allTextContents(), ['🔗example.com', '🔗example.com', '🔗not a url']);
    await p.locator('.out-item').nth(1).click();
    await p.locator('.src-item').first().click();
    await p.waitForFunction(() => window.__fake.callsOf('open_target').length === 2);
    assert.deepEqual((await callsOf(p, 'open_target')).map((c) => c.args), [{ target: '/tmp/a.md' }, { target: 'https://www.example.com/a' }]);
    // A new plan replaces the old one whole; the next send empties the rail.
    await emit(p, { type: 'plan', steps: [{ text: '丁', status: 'pending' }] });
    assert.deepEqual(await p.locator('.plan-item').allTextContents(), ['○丁']);
    await emit(p, { type: 'idle' });
    await send(p, 'y');
    assert.equal(await p.locator('#rail').isVisible(), false);
    await s.close();
  });

  test('a failing open_target from the rail is ignored', async () => {
    const s = await chat({ replies: { open_target: { reject: '打不开' } } });
    const p = s.page;
    await emit(p, { type: 'source', url: 'https://a.example/' });
    await p.click('.src-item');
    await p.waitForTimeout(50);
    assert.equal(await p.locator('.errline').count(), 0);
    await s.close();
  });
});

describe('md', () => {
  const P = (s) => '<p>' + s + '</p>';
  const cases = [
    ['plain line', 'hi', P('hi')],
    ['single break starts a new paragraph', 'a\nb', P('a') + '\n' + P('b')],
    ['blank line kept empty', 'a\n\nb', P('a') + '\n\n' + P('b')],
    ['escaping', '<b>&"\'', P('&lt;b&gt;&amp;&quot;\'')],
    ['three heading levels give h3, four stay a paragraph', '# a\n### b\n#### c', '<h3>a</h3>\n<h3>b</h3>\n' + P('#### c')],
    ['numbered line stays a paragraph', '1. one', P('1. one')],
    ['list items with -, * and •, closed before other lines', '- a\n* b\n  • c\nd', '<ul>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n</ul>\n' + P('d')],
    ['list closed at the end', '- a', '<ul>\n<li>a</li>\n</ul>'],
    ['dash without a blank is not an item', '-a', P('-a')],
    ['inline code and bold', '`x` **y**', P('<code>x</code> <strong>y</strong>')],
    ['bold inside inline code is bold', '`**b**`', P('<code><strong>b</strong></code>')],
    ['fence: language word dropped, one trailing break removed, content escaped', '```js\n<a>\n```', P(' <pre><code>&lt;a&gt;</code></pre> ')],
    ['fence: a hyphenated tag keeps its tail', '```x-y\nz```', P(' <pre><code>-y\nz</code></pre> ')],
    ['unclosed fence stays text', '```js\ncode', P('```js') + '\n' + P('code')],
    ['address inside a fence is no link', '```\nhttps://a.b/c\n```', P(' <pre><code>https://a.b/c</code></pre> ')],
    ['bare link, ending at a closing parenthesis', '(see https://a.b/c?d=1&e=2)', P('(see <a href="https://a.b/c?d=1&amp;e=2" target="_blank">https://a.b/c?d=1&amp;e=2</a>)')],
    ['full stop after an address joins the link', 'https://a.b。', P('<a href="https://a.b。" target="_blank">https://a.b。</a>')],
    ['link ends at inserted markup', '`https://a.b`', P('<code><a href="https://a.b" target="_blank">https://a.b</a></code>')],
    ['scheme alone is no link', 'http:// x', P('http:// x')],
    ['an escaped double quote does not end a link, a single quote does', 'https://a.b/"x\'y', P('<a href="https://a.b/&quot;x" target="_blank">https://a.b/&quot;x</a>\'y')],
    ['U+0001 in the text cannot forge a placeholder', '\u00010\u0001 x ```\nb```', P('0 x  <pre><code>b</code></pre> ')],
    ['two blocks in order', '```\none```\n```\ntwo```', P(' <pre><code>one</code></pre> ') + '\n' + P(' <pre><code>two</code></pre> ')],
    ['CRLF line ends read as LF: items, headings, a fence\'s language word', '- a\r\n* b\r\n# h\r\n```js\r\nx\r\n```\r\nend\r',
      '<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<h3>h</h3>\n' + P(' <pre><code>x</code></pre> ') + '\n' + P('end\r')],
  ];
  test('the page\'s own md over a table of cases', async () => {
    const s = await openPage(box.browser, { waitBoot: false });
    const got = await s.page.evaluate((cs) => cs.map(([, src]) => md(src)), cases);
    for (let i = 0; i < cases.length; i++) assert.equal(got[i], cases[i][2], cases[i][0]);
    await s.close();
  });
});

describe('motion at rest', () => {
  // The play state of the key button's flow and of a spinner, after each step.
  const states = (p) => p.evaluate(() => {
    const spin = document.querySelector('.spin') || document.body.appendChild(Object.assign(document.createElement('span'), { className: 'spin' }));
    return [getComputedStyle(document.getElementById('actbtn')).animationPlayState, getComputedStyle(spin).animationPlayState];
  });
  test('hidden at once, unfocused after 3 s, the flow after 6 s without input; back when seen or touched', async () => {
    const s = await openPage(box.browser, { clock: true });
    const p = s.page;
    await p.evaluate(() => { window.__focused = true; document.hasFocus = () => window.__focused; });
    const steps = [
      ['input', () => p.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown'))), ['running', 'running']],
      ['5.9 s later', () => s.tick(5900), ['running', 'running']],
      ['6 s later', () => s.tick(100), ['paused', 'running']],
      ['a pointer move', () => p.evaluate(() => window.dispatchEvent(new PointerEvent('pointermove'))), ['running', 'running']],
      ['blur', () => p.evaluate(() => { window.__focused = false; window.dispatchEvent(new Event('blur')); }), ['running', 'running']],
      ['2.9 s unfocused', () => s.tick(2900), ['running', 'running']],
      ['3 s unfocused', () => s.tick(100), ['paused', 'paused']],
      ['focus', () => p.evaluate(() => { window.__focused = true; window.dispatchEvent(new Event('focus')); }), ['running', 'running']],
      ['hidden', () => p.evaluate(() => {
        Object.defineProperty(document, 'hidden', { value: true, configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      }), ['paused', 'paused']],
      ['shown', () => p.evaluate(() => {
        Object.defineProperty(document, 'hidden', { value: false, configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      }), ['running', 'running']],
    ];
    for (const [name, step, want] of steps) {
      await step();
      assert.deepEqual(await states(p), want, name);
    }
    await s.close();
  });

  test('less motion when the system asks for it', async () => {
    const ctx = await box.browser.newContext({ reducedMotion: 'reduce' });
    const p = await ctx.newPage();
    await p.goto((await import('./harness.mjs')).PAGE_URL);
    const st = await p.evaluate(() => { const c = getComputedStyle(document.getElementById('actbtn')); return [c.animationName, c.animationIterationCount, c.animationDuration]; });
    assert.deepEqual(st, ['flow', '1', '0.001s']);
    await ctx.close();
  });
});
