// The sessions sidebar: listing, search, deleting, new chats and replaying a stored conversation.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, emit, callsOf, setReply } from './harness.mjs';

const box = useBrowser();

async function chat(replies = {}) {
  const s = await openPage(box.browser, { replies });
  await s.page.waitForFunction(() => window.__fake.names().includes('check_update'));
  return s;
}
const sess = (id, title, count = 2) => ({ id, title, created: '2024-01-01 10:00', count });
const items = (p) => p.evaluate(() => [...document.getElementById('streaminner').children]
  .map((e) => [e.className, e.innerText.replace(/\s+/g, ' ').trim()]));

describe('session list', () => {
  const lists = [
    { name: 'no stored sessions', query: '', reply: [], cmd: 'sessions_list', shown: ['还没有对话'] },
    { name: 'a query that matches nothing', query: '发票', reply: [], cmd: 'sessions_search', shown: ['没有匹配的对话'] },
    { name: 'a query of blanks lists all', query: ' \u3000 ', reply: [sess('s2', '乙'), sess('s1', '')], cmd: 'sessions_list', shown: ['乙', '(新对话)'] },
  ];
  for (const l of lists) {
    test(`list: ${l.name}`, async () => {
      const s = await chat({ sessions_list: { value: l.reply }, sessions_search: { value: l.reply } });
      const p = s.page;
      await p.fill('#search', l.query);
      await p.waitForTimeout(50);
      const last = await p.evaluate(() => window.__fake.calls.filter((c) => c.cmd.startsWith('sessions_')).pop());
      assert.equal(last.cmd, l.cmd);
      if (l.cmd === 'sessions_search') assert.deepEqual(last.args, { query: l.query.trim() });
      assert.deepEqual(await p.locator('#sessions > *').allInnerTexts().then((t) => t.map((x) => x.replace('×', '').trim())), l.shown);
      await s.close();
    });
  }

  test('the entry of the session on screen is marked, titles are text', async () => {
    const s = await chat({ sessions_list: { value: [sess('s5', '<b>x</b>'), sess('s1000', '当前')] } });
    const p = s.page;
    await p.locator('.sess').first().waitFor();
    assert.deepEqual(await p.locator('.sess').evaluateAll((l) => l.map((e) => [e.className, e.querySelector('.ttl').textContent])),
      [['sess', '<b>x</b>'], ['sess active', '当前']]);
    await s.close();
  });

  test('the delete mark\'s tooltip is drawn with its row and goes with it', async () => {
    const s = await chat({ sessions_list: { value: [sess('s9', '别的'), sess('s8', '再一个')] } });
    const p = s.page;
    await p.locator('.sess').first().waitFor();
    const tip = () => p.evaluate(() => [...document.querySelectorAll('.sess .del')]
      .map((d) => getComputedStyle(d, '::after').content).filter((c) => c && c !== 'none' && c !== 'normal'));
    assert.deepEqual(await tip(), [], 'no tooltip before the pointer is on a mark');
    await p.locator('.sess').first().hover();
    await p.locator('.sess .del').first().hover();
    assert.deepEqual(await tip(), ['"删除"']);
    // No tooltip of the system's own, which would stay where the row was.
    assert.equal(await p.locator('.sess [title]').count(), 0);
    await setReply(p, 'sessions_list', { value: [sess('s8', '再一个')] });
    await p.locator('.sess .del').first().click();
    await p.waitForFunction(() => document.querySelector('.sess.gone'));
    assert.deepEqual(await tip(), [], 'the deleted row keeps its place without its mark');
    // The list is redrawn once the pointer has left it.
    await p.mouse.move(400, 300);
    await p.waitForFunction(() => document.querySelectorAll('.sess').length === 1);
    assert.deepEqual(await tip(), []);
    await s.close();
  });

  test('an answer to an older query does not overwrite the latest one', async () => {
    const s = await chat();
    const p = s.page;
    await setReply(p, 'sessions_search', { hold: true });
    await p.fill('#search', '旧');
    await p.waitForFunction(() => window.__fake.heldCount('sessions_search') === 1);
    await setReply(p, 'sessions_search', { value: [sess('s2', '新的结果')] });
    await p.fill('#search', '新');
    await p.evaluate((v) => window.__fake.release('sessions_search', { value: v }), [sess('s1', '旧的结果')]);
    await p.locator('.sess').waitFor();
    await p.waitForTimeout(50);
    assert.deepEqual(await p.locator('.sess .ttl').allInnerTexts(), ['新的结果']);
    assert.deepEqual((await callsOf(p, 'sessions_search')).map((c) => c.args.query), ['旧', '新']);
    await s.close();
  });

  test('while the list is on its way: the sidebar says so, the page works, and refreshes wait their turn', async () => {
    const s = await chat({ sessions_list: { hold: true } });
    const p = s.page;
    assert.deepEqual(await p.locator('#sessions > *').allInnerTexts(), ['正在读取对话…']);
    await p.fill('#input', '你好');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    await emit(p, { type: 'idle', status: 'completed' }, { type: 'title', id: 's1000', title: '问候' });
    await p.waitForTimeout(50);
    assert.equal((await callsOf(p, 'sessions_list')).length, 1, 'a second listing while the first runs');
    await setReply(p, 'sessions_list', { value: [sess('s1000', '问候'), sess('s9', '旧的')] });
    await p.evaluate((v) => window.__fake.release('sessions_list', { value: v }), [sess('s9', '旧的')]);
    await p.locator('.sess').nth(1).waitFor();
    await p.waitForTimeout(50);
    // The held answer came before the task ended: the one asked for after it is shown.
    assert.deepEqual(await p.locator('.sess .ttl').allInnerTexts(), ['问候', '旧的']);
    assert.equal((await callsOf(p, 'sessions_list')).length, 2);
    await s.close();
  });

  test('a failing list leaves the list as it was', async () => {
    const s = await chat({ sessions_list: { value: [sess('s1', '留着')] } });
    const p = s.page;
    await p.locator('.sess').waitFor();
    await setReply(p, 'sessions_list', { reject: '读不了' });
    await emit(p, { type: 'idle' });
    await p.waitForTimeout(50);
    assert.deepEqual(await p.locator('.sess .ttl').allInnerTexts(), ['留着']);
    await s.close();
  });

  test('deleting the conversation on screen starts a new one; deleting another leaves the screen; neither asks', async () => {
    const s = await chat({ sessions_list: { value: [sess('s1000', '当前'), sess('s9', '别的')] } });
    const p = s.page;
    p.on('dialog', (d) => { assert.fail('asked ' + d.message()); });
    await p.locator('.sess').first().waitFor();
    await p.evaluate(() => { window.__fake.emit({ type: 'delta', text: '旧内容' }); });
    await p.locator('.sess').nth(1).hover();
    await p.locator('.sess .del').nth(1).click();
    await p.waitForFunction(() => window.__fake.callsOf('session_delete').length === 1);
    await p.waitForTimeout(50);
    assert.equal(await p.locator('.bubble').innerText(), '旧内容');
    assert.equal((await callsOf(p, 'session_new')).length, 1);
    assert.equal((await callsOf(p, 'session_load')).length, 0, 'the delete mark does not open the entry');
    await p.locator('.sess').first().hover();
    await p.locator('.sess .del').first().click();
    await p.waitForFunction(() => window.__fake.callsOf('session_new').length === 2);
    await p.locator('.hero').waitFor();
    assert.deepEqual((await callsOf(p, 'session_delete')).map((c) => c.args), [{ id: 's9' }, { id: 's1000' }]);
    assert.equal(await p.evaluate(() => S.sessionId), 's1001');
    await s.close();
  });

  test('a failed delete changes nothing', async () => {
    const s = await chat({ sessions_list: { value: [sess('s1000', '当前')] }, session_delete: { reject: '删不掉' } });
    const p = s.page;
    await p.locator('.sess').waitFor();
    const lists = (await callsOf(p, 'sessions_list')).length;
    await p.locator('.sess').hover();
    await p.click('.sess .del');
    await p.waitForTimeout(80);
    assert.equal((await callsOf(p, 'session_new')).length, 1);
    assert.equal((await callsOf(p, 'sessions_list')).length, lists);
    await s.close();
  });

  test('while a task runs, opening another entry and 新对话 stay put and say why near the list', async () => {
    const s = await chat({ sessions_list: { value: [sess('s1000', '跑着的'), sess('s9', '别的')] } });
    const p = s.page;
    await p.locator('.sess').first().waitFor();
    await p.fill('#input', '跑着');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    const note = p.locator('#sess-note');
    await p.locator('.sess').first().click();
    await p.waitForTimeout(50);
    assert.equal(await note.isVisible(), false, 'the conversation on screen is the running one: nothing to say');
    for (const click of [() => p.locator('.sess').nth(1).click(), () => p.click('#newchat')]) {
      await p.evaluate(() => document.getElementById('sess-note').classList.add('hidden'));
      await click();
      await note.waitFor();
      assert.equal(await note.innerText(), '任务还在进行,先等它完成或点停止,再切换对话');
    }
    assert.equal((await callsOf(p, 'session_load')).length, 0);
    assert.equal((await callsOf(p, 'session_new')).length, 1);
    assert.equal(await p.evaluate(() => S.sessionId), 's1000');
    // It goes by itself, and at once when the task has ended.
    await emit(p, { type: 'idle', status: 'completed' });
    await p.waitForFunction(() => document.getElementById('sess-note').classList.contains('hidden'));
    await p.locator('.sess').nth(1).click();
    await p.waitForFunction(() => window.__fake.callsOf('session_load').length === 1);
    await s.close();
  });

  test('新对话 clears the search, so the new conversation is listed', async () => {
    const s = await chat({ sessions_list: { value: [sess('s1001', '新的'), sess('s9', '发票')] },
      sessions_search: { value: [] } });
    const p = s.page;
    await p.fill('#search', '发票');
    await p.locator('#sessions .sess-group').waitFor();
    await p.click('#newchat');
    await p.waitForFunction(() => window.__fake.callsOf('session_new').length === 2);
    await p.locator('.sess').first().waitFor();
    assert.equal(await p.inputValue('#search'), '');
    assert.equal((await p.evaluate(() => window.__fake.names().filter((n) => n.startsWith('sessions_')))).at(-1), 'sessions_list');
    assert.deepEqual(await p.locator('.sess .ttl').allInnerTexts(), ['新的', '发票']);
    await s.close();
  });

  test('新对话 empties the column and the rail and keeps the composer', async () => {
    const s = await chat();
    const p = s.page;
    await emit(p, { type: 'delta', text: '旧' }, { type: 'source', url: 'https://a.example/' });
    await p.fill('#input', '草稿');
    await p.click('#newchat');
    await p.waitForFunction(() => window.__fake.callsOf('session_new').length === 2);
    await p.locator('.hero').waitFor();
    assert.deepEqual((await items(p)).map((i) => i[0]), ['hero']);
    assert.equal(await p.locator('#rail').isVisible(), false);
    assert.equal(await p.inputValue('#input'), '草稿');
    assert.equal(await p.evaluate(() => S.sessionId), 's1001');
    await s.close();
  });
});

describe('replaying a stored conversation', () => {
  const call = (id, name, args) => ({ id, name, args_json: typeof args === 'string' ? args : JSON.stringify(args) });
  async function replay(msgs, plan) {
    const rec = { created: '', id: 's7', msgs, plan, title: 't' };
    const s = await chat({ sessions_list: { value: [{ id: 's7', title: 't', count: msgs.length }] }, session_load: { value: rec } });
    const p = s.page;
    await p.click('.sess');
    await p.waitForFunction(() => window.__fake.callsOf('session_load').length === 1);
    await p.waitForTimeout(50);
    return s;
  }

  test('system-prefixed user messages and plan updates are hidden; results mark rows ⊘ ✓ ✗', async () => {
    const s = await replay([
      { role: 'user', content: '[系统校验] 隐藏' },
      { role: 'user', content: '[此前对话摘要] 也隐藏' },
      { role: 'user', content: '查一下' },
      { role: 'assistant', content: '', tool_calls: [
        call('p', 'update_plan', { steps: [] }), call('a', 'read_file', { path: '/a' }), call('b', 'read_file', { path: '/b' }),
        call('c', 'read_file', { path: '/c' }), call('d', 'read_file', { path: '/d' }), call('e', 'read_file', { path: '/e' }),
        call('f', 'read_file', { path: '/f' })] },
      { role: 'tool', tool_call_id: 'p', content: '计划已更新' },
      { role: 'tool', tool_call_id: 'a', content: '内容' },
      { role: 'tool', tool_call_id: 'b', content: '工具失败: 没有这个文件' },
      { role: 'tool', tool_call_id: 'c', content: '【操作未执行】用户没有允许' },
      { role: 'tool', tool_call_id: 'd', content: '工具失败: 用户拒绝了' },
      { role: 'tool', tool_call_id: 'e', content: '命令被中断' },
      { role: 'tool', tool_call_id: 'f', content: '工具失败超时' },
      { role: 'assistant', content: '**好了**' },
    ]);
    const p = s.page;
    // The group holds failed calls, so it stays open.
    assert.deepEqual((await items(p)).map((i) => i[0]), ['msg user', 'toolgroup open', 'msg bot']);
    assert.equal(await p.locator('.msg.user .b').innerText(), '查一下');
    const rows = await p.locator('.tool-row').evaluateAll((l) => l.map((r) =>
      [r.querySelector('.tr-sum').textContent, r.querySelector('.tg-ic').textContent, r.classList.contains('open')]));
    assert.deepEqual(rows, [
      ['读取: /a', '✓', false], ['读取: /b', '✗', true], ['读取: /c', '⊘', false],
      ['读取: /d', '⊘', false], ['读取: /e', '⊘', false], ['读取: /f', '✗', true]]);
    assert.equal(await p.locator('.toolgroup .tg-sum').innerText(), '完成 6 个操作');
    assert.equal(await p.locator('.bubble strong').innerText(), '好了');
    assert.equal(await p.locator('.sess.active').count(), 1);
    await s.close();
  });

  test('the turns compaction folded are one line, asked for and drawn on the first click', async () => {
    const folded = [{ role: 'user', content: '最早的问题' }, { role: 'assistant', content: '', tool_calls: [call('a', 'read_file', { path: '/a' })] },
      { role: 'tool', tool_call_id: 'a', content: '内容' }, { role: 'assistant', content: '最早的回答' }];
    const rec = { created: '', id: 's7', title: 't', plan: [], folded_count: folded.length,
      msgs: [{ role: 'user', content: '[此前对话摘要]\n摘要' }, { role: 'user', content: '新问题' },
        { role: 'assistant', content: '', tool_calls: [call('a', 'read_file', { path: '/b' })] }] };
    const s = await chat({ sessions_list: { value: [{ id: 's7', title: 't', count: 3 }] },
      session_load: { seq: [{ value: rec }, { value: { id: 's7', folded } }] } });
    const p = s.page;
    await p.click('.sess');
    await p.locator('.folded').waitFor();
    assert.deepEqual((await items(p)).map((i) => i[0]), ['folded', 'msg user', 'toolgroup open']);
    assert.equal(await p.locator('.folded-head').innerText(), '较早的对话(已压缩为摘要,点开查看)');
    assert.equal(await p.locator('.folded-body').isVisible(), false);
    const loads = () => p.evaluate(() => window.__fake.callsOf('session_load').map((c) => (c.args && c.args.part) || ''));
    assert.deepEqual(await loads(), ['']);
    await p.click('.folded-head');
    await p.locator('.folded-body .msg').first().waitFor();
    assert.deepEqual(await p.locator('.folded-body > *').evaluateAll((l) => l.map((e) => [e.className, e.innerText.replace(/\s+/g, ' ').trim()])),
      [['msg user', '最早的问题'], ['toolgroup', '🐿️ 完成 1 个操作 ▸'], ['msg bot', '复制 最早的回答']]);
    assert.equal(await p.locator('.folded-body .tool-row .tg-ic').textContent(), '✓');
    // The call of the same id below is still the conversation's own, still at work.
    await emit(p, { type: 'tool_end', id: 'a', ok: true, denied: false, preview: '新内容' });
    assert.equal(await p.locator('#streaminner > .toolgroup .tool-row .tg-ic').innerText(), '✓');
    await p.click('.folded-head');
    assert.equal(await p.locator('.folded-body').isVisible(), false);
    await p.click('.folded-head');
    assert.deepEqual(await loads(), ['', 'folded']);  // asked for once
    await s.close();
  });

  test('an unreadable session is listed as such, says why when opened and can be deleted', async () => {
    const why = '读不到会话文件 /h/.pivora/sessions/s9.json: 不是有效的会话 JSON;这个文件已原样保留,没有写入。可以在侧栏删掉它,或新开一个对话';
    const s = await chat({ sessions_list: { value: [{ id: 's9', title: '', created: '', count: 0, unreadable: why }] },
      session_load: { value: { id: 's9', msgs: [], unreadable: why } } });
    const p = s.page;
    await p.locator('.sess.unreadable').waitFor();
    assert.equal(await p.locator('.sess .ttl').innerText(), '⚠ 读不出来的对话');
    assert.equal(await p.locator('.sess').getAttribute('title'), why);
    await p.click('.sess');
    await p.locator('.errline').waitFor();
    assert.deepEqual(await items(p), [['errline', why]]);
    await p.click('.sess .del', { force: true });
    await p.waitForFunction(() => window.__fake.callsOf('session_delete').length === 1);
    assert.deepEqual((await callsOf(p, 'session_delete'))[0].args, { id: 's9' });
    await s.close();
  });

  const labels = [
    ['run_shell', '执行: '], ['list_dir', '浏览: ~'], ['move_file', '移动:  → '], ['read_file', '读取: '],
    ['screenshot', '截屏'], ['use_skill', 'use_skill'],
  ];
  test('a stored call with invalid args_json gets its label with empty arguments', async () => {
    const calls = labels.map(([name], i) => call('x' + i, name, '{"command": "ls'));
    const s = await replay([{ role: 'user', content: 'q' }, { role: 'assistant', content: '', tool_calls: calls }]);
    assert.deepEqual(await s.page.locator('.tr-sum').allTextContents(), labels.map((l) => l[1]));
    await s.close();
  });

  test('labels from stored arguments', async () => {
    const table = [
      ['run_shell', { command: 'ls -la' }, '执行: ls -la'], ['write_file', { path: '/w' }, '写入: /w'],
      ['edit_file', { path: '/e' }, '编辑: /e'], ['list_dir', { path: '' }, '浏览: ~'], ['list_dir', { path: '/d' }, '浏览: /d'],
      ['find_files', { query: '*.md' }, '找文件: *.md'], ['search_text', { query: 'TODO' }, '搜内容: TODO'],
      ['move_file', { from: '/a', to: '/b' }, '移动: /a → /b'], ['trash_path', { path: '/t' }, '删除: /t'],
      ['make_dir', { path: '/m' }, '建目录: /m'], ['open_target', { target: 'https://x' }, '打开: https://x'],
      ['web_search', { query: '天气' }, '搜索: 天气'], ['web_fetch', { url: 'https://y' }, '抓取: https://y'],
      ['clipboard', { text: 'x' }, '剪贴板'], ['run_applescript', { script: 'x' }, 'AppleScript'],
      ['save_memory', { fact: '喜欢茶' }, '记住: 喜欢茶'], ['mcp__fs__read', { path: '/x' }, 'mcp__fs__read'],
      ['read_file', [1, 2], '读取: '],
    ];
    const s = await replay([{ role: 'user', content: 'q' },
      { role: 'assistant', content: '', tool_calls: table.map(([n, a], i) => call('y' + i, n, a)) }]);
    assert.deepEqual(await s.page.locator('.tr-sum').allTextContents(), table.map((t) => t[2]));
    await s.close();
  });

  test('a 600-character result shows its first 500 as the preview, never half a character', async () => {
    const long = 'a'.repeat(600);
    const astral = 'b'.repeat(499) + '😀' + 'c'.repeat(50);
    const s = await replay([{ role: 'user', content: 'q' },
      { role: 'assistant', content: '', tool_calls: [call('l', 'read_file', { path: '/l' }), call('m', 'read_file', { path: '/m' })] },
      { role: 'tool', tool_call_id: 'l', content: long }, { role: 'tool', tool_call_id: 'm', content: astral }]);
    const prevs = await s.page.locator('.tr-prev').allTextContents();
    assert.equal(prevs[0], 'a'.repeat(500));
    assert.equal(prevs[1], 'b'.repeat(499));
    await s.close();
  });

  test('rows of text-less assistant messages share a group that a shown user message ends', async () => {
    const s = await replay([
      { role: 'user', content: '一' },
      { role: 'assistant', content: '', tool_calls: [call('a', 'read_file', { path: '/a' })] },
      { role: 'tool', tool_call_id: 'a', content: 'x' },
      { role: 'assistant', content: '  ', tool_calls: [call('b', 'read_file', { path: '/b' })] },
      { role: 'tool', tool_call_id: 'b', content: 'y' },
      { role: 'user', content: '[系统校验] 不算' },
      { role: 'user', content: '二' },
      { role: 'assistant', content: '', tool_calls: [call('c', 'read_file', { path: '/c' })] },
      { role: 'tool', tool_call_id: 'c', content: 'z' },
    ]);
    const p = s.page;
    assert.deepEqual((await items(p)).map((i) => i[0]), ['msg user', 'toolgroup', 'msg user', 'toolgroup']);
    assert.deepEqual(await p.locator('.toolgroup .tg-sum').allInnerTexts(), ['完成 2 个操作', '完成 1 个操作']);
    await s.close();
  });

  test('a conversation without messages shows the hero; its stored plan fills the rail', async () => {
    const s = await replay([], [{ text: '第一步', status: 'done' }, { text: '第二步', status: 'pending' }]);
    const p = s.page;
    assert.deepEqual((await items(p)).map((i) => i[0]), ['hero']);
    assert.equal(await p.locator('#rail').isVisible(), true);
    assert.deepEqual(await p.locator('.plan-item').allTextContents(), ['✓第一步', '○第二步']);
    await s.close();
  });

  test('a user message with images replays its thumbnails; the answer of the native side for a missing file is empty', async () => {
    const s = await replay([{ role: 'user', content: '看图', images: ['data:image/png;base64,AAAA'] }]);
    assert.equal(await s.page.locator('.msg.user .imgs img').getAttribute('src'), 'data:image/png;base64,AAAA');
    await s.close();
    const e = await chat({ sessions_list: { value: [{ id: 's8', title: '', count: 0 }] } });
    await e.page.click('.sess');
    await e.page.locator('.hero').waitFor();
    assert.equal(await e.page.evaluate(() => S.sessionId), 's8');
    await e.close();
  });

  test('opening a conversation resets the stream state: the next events start fresh items', async () => {
    const s = await chat({ sessions_list: { value: [{ id: 's7', title: 't', count: 1 }] },
      session_load: { value: { id: 's7', msgs: [{ role: 'user', content: '旧问题' }, { role: 'assistant', content: '旧回答' }] } } });
    const p = s.page;
    await emit(p, { type: 'delta', text: '进行中' }, { type: 'tool_start', id: 'z', name: 'x', summary: 'x' });
    await p.click('.sess');
    await p.waitForFunction(() => window.__fake.callsOf('session_load').length === 1);
    await p.waitForTimeout(50);
    await emit(p, { type: 'tool_end', id: 'z', ok: true, denied: false, preview: '' }, { type: 'delta', text: '新' });
    assert.deepEqual(await items(p), [['msg user', '旧问题'], ['msg bot', '复制 旧回答'], ['msg bot', '复制 新']]);
    await s.close();
  });
});

describe('saving', () => {
  test('a failed save is shown at once and stays while the task goes on', async () => {
    const s = await chat();
    const p = s.page;
    await p.fill('#input', '整理下载文件夹');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    const notice = '会话保存失败: 设备上没有空间。新消息还没写进会话文件,原文件保持不变,下次保存时会重试。';
    await emit(p, { type: 'delta', text: '好的' }, { type: 'save_failed', text: notice }, { type: 'tool_start', id: 'c1', name: 'list_dir', summary: '浏览: ~/Downloads' });
    assert.deepEqual(await p.locator('.save-failed').allInnerTexts(), [notice]);
    assert.equal(await p.locator('#send').getAttribute('title'), '停止', 'the page left its busy state');
    await emit(p, { type: 'status', text: '会话已重新保存。' }, { type: 'done', text: '完成', status: 'completed', plan_ready: false }, { type: 'idle', status: 'completed' });
    assert.deepEqual(await p.locator('.save-failed').allInnerTexts(), [notice]);
    await s.close();
  });
});
