// What the column shows of a task is what happened: after a reload during the task, while the user
// scrolls back, round by round, when it stops or fails, and the texts that depend on the mode.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, openChat, send, column, emit, callsOf, reopened as reopenedIn } from './harness.mjs';

const box = useBrowser();
const ACTIVE = { activated: true, model: 'deepseek-chat', provider_id: 'deepseek', provider_label: 'DeepSeek', version: '0.4.0' };

const chat = (replies, opts) => openChat(box.browser, replies, opts);
const reopened = (msgs) => reopenedIn(box.browser, msgs);

describe('a page loaded while a task runs', () => {
  const stored = [
    { role: 'user', content: '整理下载' },
    { role: 'assistant', content: '先看看', tool_calls: [{ id: 'c1', name: 'list_dir', args_json: '{"path":"~/Downloads"}' }] },
    // What the store puts in for a call the running task has not answered yet.
    { role: 'tool', tool_call_id: 'c1', content: '(上次会话中断,该操作未完成。)' },
  ];

  test('shows the running conversation with its stop button; events of the load wait for it', async () => {
    const s = await openPage(box.browser, { replies: {
      get_state: { value: Object.assign({ running_session: 's5' }, ACTIVE) },
      session_load: { hold: true } } });
    const p = s.page;
    await p.waitForFunction(() => window.__fake.heldCount('session_load') === 1);
    await emit(p, { type: 'tool_end', id: 'c1', ok: true, denied: false, preview: 'a.pdf' }, { type: 'delta', text: '找到' });
    await p.evaluate((msgs) => window.__fake.release('session_load', { value: { id: 's5', msgs, plan: [] } }), stored);
    await p.waitForFunction(() => S.busy);
    await p.waitForTimeout(30);
    assert.equal((await callsOf(p, 'session_new')).length, 0);
    assert.equal(await p.evaluate(() => S.sessionId), 's5');
    assert.deepEqual([await p.getAttribute('#send', 'title'), await p.locator('#stop-ic').isVisible()], ['停止', true]);
    // The call still at work ends with its own result, not as interrupted.
    assert.deepEqual(await column(p), [['msg user', '整理下载'], ['msg bot', '先看看'],
      ['toolgroup', '🐿️\n完成 1 个操作\n▸'], ['msg bot', '找到']]);
    assert.equal(await p.locator('#tr-c1 .tg-ic').innerText(), '✓');
    await p.click('#send');
    await p.waitForFunction(() => window.__fake.callsOf('stop_task').length === 1);
    // The page came in after the answer began: done brings all of it.
    await emit(p, { type: 'done', text: '已经找到', status: 'completed' }, { type: 'idle', status: 'completed' });
    assert.deepEqual((await column(p)).slice(-1), [['msg bot', '已经找到']]);
    assert.equal(await p.getAttribute('#send', 'title'), '发送');
    await s.close();
  });

  test('an attempt dropped after the reload leaves only the retry', async () => {
    const s = await chat({ get_state: { value: Object.assign({ running_session: 's5' }, ACTIVE) },
      session_load: { value: { id: 's5', msgs: stored.slice(0, 1), plan: [] } } });
    const p = s.page;
    await p.waitForFunction(() => S.busy);
    // The page came in halfway through the attempt: it has seen only its end.
    await emit(p, { type: 'think', text: '的后半' }, { type: 'delta', text: '半截' },
      { type: 'discard', text: '第一次的半截', think: '想法的后半' }, { type: 'status', text: '连接抖了一下,重试中…' },
      { type: 'delta', text: '第二次' });
    await p.waitForTimeout(30);
    assert.deepEqual(await column(p), [['msg user', '整理下载'], ['msg bot', '第二次']]);
    await emit(p, { type: 'delta', text: '的回答' }, { type: 'done', text: '第二次的回答', status: 'completed' }, { type: 'idle', status: 'completed' });
    assert.deepEqual(await column(p), [['msg user', '整理下载'], ['msg bot', '第二次的回答']]);
    await s.close();
  });
});

describe('following the end of the stream', () => {
  const atEnd = (p) => p.evaluate(() => { const s = document.getElementById('stream'); return s.scrollHeight - s.scrollTop - s.clientHeight <= 2; });
  const top = (p) => p.evaluate(() => document.getElementById('stream').scrollTop);
  // Until the view has stopped moving (a wheel scroll may be animated).
  const still = (p) => p.waitForFunction(() => new Promise((r) => {
    const s = document.getElementById('stream');
    const a = s.scrollTop;
    requestAnimationFrame(() => requestAnimationFrame(() => r(s.scrollTop === a)));
  }), null, { polling: 50 });
  async function lines(p, n, tag) {
    for (let i = 0; i < n; i++) await emit(p, { type: 'delta', text: `${tag} 第 ${i} 行\n` });
    await p.waitForTimeout(40);
    await still(p);
  }

  test('scrolling up stops it, coming back to the end resumes it, sending goes back to the end', async () => {
    const s = await chat();
    const p = s.page;
    await p.evaluate(() => { document.getElementById('stream').style.scrollBehavior = 'auto'; });
    await send(p, '写长一点');
    await lines(p, 80, 'a');
    assert.ok(await atEnd(p), 'follows while at the end');
    const box = await p.locator('#stream').boundingBox();
    await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await p.mouse.wheel(0, -600);
    await still(p);
    const back = await top(p);
    assert.ok(!(await atEnd(p)), 'scrolled back');
    await lines(p, 20, 'b');
    await emit(p, { type: 'tool_start', id: 't1', name: 'run_shell', summary: '执行: ls' }, { type: 'tool_end', id: 't1', ok: true, preview: '' });
    await still(p);
    assert.equal(await top(p), back, 'the view stays where the user put it');
    await p.mouse.wheel(0, 100000);
    await still(p);
    assert.ok(await atEnd(p));
    await lines(p, 20, 'c');
    assert.ok(await atEnd(p), 'follows again');
    await p.mouse.wheel(0, -600);
    await still(p);
    await emit(p, { type: 'done', text: '', status: 'completed' }, { type: 'idle' });
    await send(p, '再来');
    await still(p);
    assert.ok(await atEnd(p), 'a sent message is in view');
    await s.close();
  });
});

describe('rounds, stops and plans', () => {
  test('each round\'s text stands above the group of its calls, live as reopened', async () => {
    const s = await chat();
    const p = s.page;
    await send(p, '整理下载');
    await emit(p,
      { type: 'delta', text: '先看看有什么' },
      { type: 'tool_start', id: 'a', name: 'list_dir', summary: '浏览: ~/Downloads' },
      { type: 'tool_end', id: 'a', ok: true, denied: false, preview: 'x' },
      { type: 'tool_start', id: 'b', name: 'list_dir', summary: '浏览: ~/Documents' },
      { type: 'tool_end', id: 'b', ok: true, denied: false, preview: 'x' },
      { type: 'delta', text: '再移动 PDF' },
      { type: 'tool_start', id: 'c', name: 'move_file', summary: '移动: a → b' },
      { type: 'tool_end', id: 'c', ok: true, denied: false, preview: 'ok' },
      { type: 'delta', text: '整理好了' },
      { type: 'done', text: '整理好了', status: 'completed' }, { type: 'idle', status: 'completed' });
    const live = await column(p);
    assert.deepEqual(live, [['msg user', '整理下载'], ['msg bot', '先看看有什么'], ['toolgroup', '🐿️\n完成 2 个操作\n▸'],
      ['msg bot', '再移动 PDF'], ['toolgroup', '🐿️\n完成 1 个操作\n▸'], ['msg bot', '整理好了']]);
    const call = (id, name, args) => ({ id, name, args_json: JSON.stringify(args) });
    assert.deepEqual(await reopened([
      { role: 'user', content: '整理下载' },
      { role: 'assistant', content: '先看看有什么', tool_calls: [call('a', 'list_dir', { path: '~/Downloads' })] },
      { role: 'tool', tool_call_id: 'a', content: 'x' },
      { role: 'assistant', content: '', tool_calls: [call('b', 'list_dir', { path: '~/Documents' })] },
      { role: 'tool', tool_call_id: 'b', content: 'x' },
      { role: 'assistant', content: '再移动 PDF', tool_calls: [call('c', 'move_file', { from: 'a', to: 'b' })] },
      { role: 'tool', tool_call_id: 'c', content: 'ok' },
      { role: 'assistant', content: '整理好了' },
    ]), live);
    await s.close();
  });

  const stops = [
    { name: 'a partial reply', events: [{ type: 'delta', text: '写到一半' }], column: [['msg bot', '写到一半'], ['stop-mark', '已停止']] },
    { name: 'nothing said yet', events: [], column: [['stop-mark', '已停止']] },
  ];
  for (const c of stops) {
    test(`a stopped task after ${c.name} carries the stop mark`, async () => {
      const s = await chat();
      const p = s.page;
      await send(p, '写篇文章');
      await emit(p, ...c.events, { type: 'done', text: '(已停止)', status: 'stopped' }, { type: 'idle', status: 'stopped' });
      assert.deepEqual((await column(p)).slice(1), c.column);
      await s.close();
    });
  }

  test('the execute-plan button belongs to the task that made the plan', async () => {
    const s = await chat();
    const p = s.page;
    await p.evaluate(() => { S.mode = 'plan'; });
    await send(p, '做个计划');
    await emit(p, { type: 'plan', steps: [{ text: '列出文件', status: 'pending' }] }, { type: 'delta', text: '计划如下' },
      { type: 'done', text: '计划如下', status: 'completed', plan_ready: true }, { type: 'idle' });
    assert.equal(await p.locator('.exec-wrap').count(), 1);
    // A later plan-mode task that made no plan: the session still holds the old one.
    await send(p, '再问一句');
    assert.equal(await p.locator('.exec-wrap').count(), 0, 'the earlier button went with the new message');
    await emit(p, { type: 'delta', text: '好的' }, { type: 'done', text: '好的', status: 'completed', plan_ready: true }, { type: 'idle' });
    assert.equal(await p.locator('.exec-wrap').count(), 0);
    await send(p, '重新计划');
    await emit(p, { type: 'plan', steps: [{ text: '新步骤', status: 'pending' }] },
      { type: 'done', text: '新计划', status: 'completed', plan_ready: true }, { type: 'idle' });
    assert.equal(await p.locator('.exec-wrap').count(), 1);
    await s.close();
  });
});

describe('error lines', () => {
  const long = '{"error":{"message":"上游 \\"过载\\",稍后再试","type":"server_error","param":null,"code":"' + 'x'.repeat(400);
  const cases = [
    { name: 'an API error object', text: '模型调用失败: HTTP 500 Internal Server Error: {"error":{"message":"服务器忙","type":"server_error"}}',
      line: '模型调用失败: HTTP 500 Internal Server Error: 服务器忙', raw: '{"error":{"message":"服务器忙","type":"server_error"}}' },
    { name: 'an error given as text', text: '模型调用失败: HTTP 401 Unauthorized: {"error":"bad key"}',
      line: '模型调用失败: HTTP 401 Unauthorized: bad key', raw: '{"error":"bad key"}' },
    { name: 'a body cut short', text: '模型调用失败: HTTP 503 Service Unavailable: ' + long,
      line: '模型调用失败: HTTP 503 Service Unavailable: 上游 "过载",稍后再试', raw: long },
    { name: 'a body without a message', text: '模型调用失败: HTTP 502 Bad Gateway: <html><body>bad gateway</body></html>',
      line: '模型调用失败: HTTP 502 Bad Gateway', raw: '<html><body>bad gateway</body></html>' },
    { name: 'a text without a status', text: '模型调用失败: 连接失败: Connection refused', line: '模型调用失败: 连接失败: Connection refused', raw: null },
  ];
  for (const c of cases) {
    test(`${c.name}: one readable line, the raw answer behind 详情`, async () => {
      const s = await chat();
      const p = s.page;
      await send(p, '你好');
      await emit(p, { type: 'error', text: c.text });
      const e = p.locator('.errline');
      assert.equal(await e.locator('.err-text').innerText(), c.line);
      if (c.raw === null) {
        assert.equal(await e.locator('.err-more').count(), 0);
      } else {
        assert.equal(await e.locator('.err-raw').isVisible(), false);
        await e.locator('.err-more').click();
        assert.equal(await e.locator('.err-raw').textContent(), c.raw);
        assert.equal(await e.locator('.err-raw').isVisible(), true);
        assert.equal(await e.locator('.err-more').innerText(), '收起');
      }
      await s.close();
    });
  }

  test('a reopened conversation shows the error its failed task ended with', async () => {
    const error = '模型调用失败: HTTP 500 Internal Server Error: {"error":{"message":"服务器忙"}}';
    const s = await chat();
    const p = s.page;
    await send(p, '你好');
    await emit(p, { type: 'error', text: error }, { type: 'done', text: error, status: 'failed' }, { type: 'idle', status: 'failed' });
    const live = await column(p);
    assert.deepEqual(live, [['msg user', '你好'], ['errline', '模型调用失败: HTTP 500 Internal Server Error: 服务器忙详情']]);
    assert.deepEqual(await reopened([{ role: 'user', content: '你好', error }, { role: 'user', content: '在吗' }]),
      live.concat([['msg user', '在吗']]));
    await s.close();
  });
});

describe('the composer\'s line and the focus', () => {
  test('the line under the composer, the greeting and the mode button follow the chosen mode\'s entry', async () => {
    // The program's list with one mode more, which the page knows nothing of but its entry.
    const first = await chat();
    const modes = await first.page.evaluate(() => PREVIEW_MODES);
    await first.close();
    const review = { danger: true, desc: '只看不改', hint: '只看不改,改动一律拒绝', id: 'review', key: String(modes.length + 1), label: '审阅', needs_enable: false, plans: true };
    const s = await chat({ access_modes: { value: [...modes, review] } });
    const p = s.page;
    const order = [...modes.slice(1), review, modes[0]];
    for (const m of order) {
      await p.click('#btn-mode');
      await p.keyboard.press(m.key);
      if (m.needs_enable) { await p.locator('#ask-modal.open').waitFor(); await p.click('#ask-ok'); }
      await p.waitForFunction((id) => S.mode === id, m.id);
      assert.equal(await p.locator('#hint').innerText(), 'Alt+G 随时呼出 · ' + m.hint + ' · 全程留痕可回看', m.id);
      assert.equal(await p.locator('.hero-sub').textContent(), '我能真正动手:跑命令、读写文件、联网搜索、打开应用、控制系统。' + m.hint + '。', m.id);
      assert.equal(await p.locator('#mode-label').innerText(), m.label, m.id);
      assert.equal(await p.locator('#btn-mode').getAttribute('class'), m.danger ? 'cbtn mode-danger' : 'cbtn', m.id);
    }
    // A plan made in a mode that plans is carried out in ask mode.
    await p.click('#btn-mode');
    await p.keyboard.press(review.key);
    await send(p, '审一下');
    await emit(p, { type: 'plan', steps: [{ text: '先…', status: 'pending' }] }, { type: 'done', text: '', plan_ready: true }, { type: 'idle' });
    await p.click('.exec-btn');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 2);
    assert.equal((await callsOf(p, 'send_message'))[1].args.mode, 'ask');
    assert.deepEqual([await p.locator('#mode-label').innerText(), await p.locator('#btn-mode').getAttribute('class')], [modes[0].label, 'cbtn']);
    assert.equal(await p.locator('#hint').innerText(), 'Alt+G 随时呼出 · ' + modes[0].hint + ' · 全程留痕可回看');
    await s.close();
  });

  const shown = (p, how) => p.evaluate((h) => {
    document.activeElement.blur();
    if (h === 'focus') window.dispatchEvent(new Event('focus'));
    else document.dispatchEvent(new Event('visibilitychange'));
    return document.activeElement.id;
  }, how);
  for (const how of ['focus', 'visibilitychange']) {
    test(`shown again (${how}): the typing goes to the input, or to the key on the key screen`, async () => {
      const s = await chat();
      const p = s.page;
      assert.equal(await shown(p, how), 'input');
      // A field the user is in keeps the focus.
      await p.focus('#search');
      assert.equal(await p.evaluate(() => {
        window.dispatchEvent(new Event('focus'));
        document.dispatchEvent(new Event('visibilitychange'));
        return document.activeElement.id;
      }), 'search');
      await s.close();
      const k = await openPage(box.browser, { replies: { get_state: { value: { activated: false, version: '0.4.0' } } } });
      assert.equal(await shown(k.page, how), 'keyinput');
      await k.close();
    });
  }
});
