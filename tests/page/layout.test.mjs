// The document itself: element ids and classes, fixed texts, the layout at the window's size,
// and screenshots of the main views for review.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { useBrowser, openPage, emit, shotDir } from './harness.mjs';

const box = useBrowser();

async function chat(replies = {}, opts = {}) {
  const s = await openPage(box.browser, Object.assign({ replies }, opts));
  await s.page.waitForFunction(() => window.__fake.names().includes('check_update'));
  return s;
}

// A finished task with every kind of stream item, for the class and style checks and the screenshot.
const TASK = [
  { type: 'think', text: '先看看桌面上有什么。' },
  { type: 'delta', text: '我先看一下桌面。' },
  { type: 'tool_start', id: 't1', name: 'list_dir', summary: '浏览: ~/Desktop' },
  { type: 'tool_end', id: 't1', ok: true, denied: false, preview: 'a.zip\nb.mov' },
  { type: 'tool_start', id: 't2', name: 'run_shell', summary: '执行: du -sh ~/Desktop/*' },
  { type: 'tool_end', id: 't2', ok: false, denied: false, preview: '工具失败: 超时' },
  { type: 'tool_start', id: 't3', name: 'trash_path', summary: '删除: ~/Desktop/b.mov' },
  { type: 'confirm', id: 't3', title: '删除 b.mov', detail: '{\n  "path": "~/Desktop/b.mov"\n}' },
  { type: 'tool_end', id: 't3', ok: false, denied: true, preview: '【操作未执行】' },
  { type: 'plan', steps: [{ text: '列出桌面', status: 'done' }, { text: '统计大小', status: 'in_progress' }, { text: '汇报', status: 'pending' }] },
  { type: 'output', kind: 'image', path: '/tmp/shot.png', label: '截图' },
  { type: 'source', url: 'https://www.example.com/article' },
  { type: 'compact', folded: 4 },
  { type: 'status', text: '正在汇总…' },
  { type: 'delta', text: '### 结果\n- **a.zip** 1.2 GB\n- `b.mov` 800 MB\n```sh\ndu -sh ~/Desktop/*\n```\n详见 https://example.com/help' },
  { type: 'done', text: '', status: 'completed', plan_ready: true },
];

describe('document', () => {
  test('head, root and the attributes the window relies on', async () => {
    const s = await openPage(box.browser, { replies: { access_modes: { hold: true } } });
    const p = s.page;
    const got = await p.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]').content,
      styles: document.querySelectorAll('style').length,
      scripts: document.querySelectorAll('script').length,
      bodyKids: [...document.body.children].map((e) => e.tagName + (e.id ? '#' + e.id : '')),
      appKids: [...document.getElementById('app').children].map((e) => e.id),
      drag: [...document.querySelectorAll('[data-drag-region]')].map((e) => e.id || e.className),
      key: [document.getElementById('keyinput').type, document.getElementById('keyinput').autocomplete],
      file: [document.getElementById('fileinput').accept, document.getElementById('fileinput').multiple],
      trust: [...document.querySelectorAll('#mcp-trust option')].map((o) => [o.value, o.textContent, o.selected]),
      rows: document.getElementById('input').rows,
    }));
    assert.deepEqual(got, {
      lang: 'zh-CN', title: '皮沃', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1', styles: 1, scripts: 1,
      bodyKids: ['DIV#app', 'SCRIPT'],
      appKids: ['topbar', 'body', 'fileinput', 'mode-menu', 'model-menu', 'settings', 'skills-modal', 'ask-modal', 'activate'],
      drag: ['topbar', 'brand', 'spacer'],
      key: ['password', 'off'],
      file: ['image/png,image/jpeg,image/gif,image/webp', true],
      trust: [['ask', '询问', true], ['trusted', '信任', false], ['deny', '禁用', false]],
      rows: 1,
    });
    // Everything after the main row is hidden until it is opened.
    for (const id of ['fileinput', 'mode-menu', 'model-menu', 'settings', 'skills-modal', 'ask-modal', 'activate', 'update-pill', 'stop-ic', 'actresult', 'rail']) {
      assert.equal(await p.locator('#' + id).isVisible(), false, id);
    }
    assert.deepEqual(await p.evaluate(() => [document.getElementById('tb-logo').alt, document.getElementById('act-logo').alt]), ['', '']);
    await s.close();
  });

  test('every element id and class the page is built from exists', async () => {
    const s = await chat({
      sessions_list: { value: [{ id: 's1000', title: '当前', count: 2 }] },
      skills_list: { value: [{ id: 'g', label: 'G', description: 'd', builtin: false, enabled: true }] },
      mcp_list: { value: { servers: [{ name: 'fs', command: 'npx', args: [], trust: 'ask' }], config_error: null } },
    });
    const p = s.page;
    const ids = ['app', 'topbar', 'tb-logo', 'update-pill', 'chip', 'chip-text', 'body', 'sidebar', 'side-top', 'newchat', 'search-wrap',
      'search', 'sessions', 'side-foot', 'open-skills', 'open-settings', 'center', 'stream', 'streaminner', 'composer', 'attachbar',
      'inputcard', 'input', 'crow', 'btn-attach', 'btn-mode', 'mode-label', 'btn-model', 'model-label', 'send', 'send-ic', 'stop-ic',
      'hint', 'rail', 'fileinput', 'mode-menu', 'model-menu', 'settings', 'set-provider', 'set-model', 'set-version', 'set-model-input',
      'set-rekey', 'set-close', 'skills-modal', 'sk-close', 'sk-search', 'sk-giturl', 'sk-install', 'sk-msg', 'sk-list', 'mcp-name',
      'mcp-cmd', 'mcp-trust', 'mcp-save', 'mcp-msg', 'mcp-list', 'activate', 'act', 'act-logo', 'keyrow', 'keyinput', 'actbtn',
      'actstatus', 'actresult', 'act-provider', 'act-model', 'actgo'];
    const missing = await p.evaluate((l) => l.filter((i) => !document.getElementById(i)), ids);
    assert.deepEqual(missing, []);
    await p.fill('#input', '桌面');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    await emit(p, ...TASK);
    await p.waitForFunction(() => { const c = document.querySelector('.confirm.decided'); return c && !c.getAnimations().length; });
    await p.setInputFiles('#fileinput', [{ name: 'a.png', mimeType: 'image/png', buffer: Buffer.from('x') }]);
    await p.locator('.attach-thumb').waitFor();
    await p.click('#btn-mode');
    const classes = ['brand', 'name', 'spacer', 'tb-chip', 'update', 'dot', 'col-wrap', 'cwrap', 'menu', 'danger', 'sk-card', 'sub', 'foot',
      'hidden', 'msg', 'user', 'b', 'bot', 'copy', 'bubble', 'think', 'tlabel', 'tt', 'toolgroup', 'tg-head', 'tg-ic', 'tg-sum', 'chev',
      'tg-body', 'tool-row', 'tr-head', 'tr-sum', 'tr-prev', 'ic-ok', 'ic-bad', 'ic-deny', 'confirm', 'c-title', 'c-detail', 'c-btns',
      'allow', 'deny', 'decided', 'statusline', 'spin', 'compact-div', 'exec-wrap', 'exec-btn', 'exec-hint', 'rail-sec', 'plan-item',
      'done', 'doing', 'out-item', 'src-item', 'show', 'sess', 'active', 'ttl', 'del', 'attach-thumb', 'x', 'cbtn', 'menu-head', 'mi',
      't', 'd', 'ck', 'mi-right', 'key', 'enable', 'sel', 'open'];
    // A status line stays 5 s: on a busy machine the task's one may be gone by now.
    await emit(p, { type: 'status', text: '正在汇总…' });
    const missingClasses = await p.evaluate((l) => l.filter((c) => !document.querySelector('.' + c)), classes);
    assert.deepEqual(missingClasses, []);
    await p.keyboard.press('Escape');
    await p.click('#stream');
    await p.click('#open-skills');
    await p.locator('.mcp-item').waitFor();
    const dialogClasses = ['sk-item', 'sw', 'sk-i-del', 'mcp-item', 'mi-name', 'mi-trust', 'mi-cmd', 'mi-act', 'mi-del'];
    assert.deepEqual(await p.evaluate((l) => l.filter((c) => !document.querySelector('.' + c)), dialogClasses), []);
    await s.close();
  });

  test('the page\'s fixed texts', async () => {
    const s = await openPage(box.browser, { replies: { get_state: { value: { activated: false, version: '0.4.0' } } } });
    const p = s.page;
    const texts = [
      ['#topbar .name', '皮沃'], ['#chip-text', '未激活'], ['#newchat', '新对话'], ['#open-skills', '技能市场'], ['#open-settings', '设置'],
      ['#mode-label', '询问'], ['#model-label', '模型'], ['#hint', 'Alt+G 随时呼出 · 危险操作会先问你 · 全程留痕可回看'],
      ['#settings h3', '设置'], ['#settings .srow:nth-of-type(1) span:first-child', '服务商'],
      ['#settings .srow:nth-of-type(2) span:first-child', '模型'], ['#settings .srow:nth-of-type(3) span:first-child', '版本'],
      ['#settings label', '切换模型(手动输入)'], ['#set-rekey', '换 API Key'], ['#set-close', '关闭'],
      ['.sk-title', '⚡ 技能市场'], ['#sk-close', '×'], ['.sk-sub', '技能是一段专家指令,启用后皮沃遇到相关任务会自动调用。可从 GitHub 装更多。'],
      ['#sk-install', '安装'], ['.mcp-head', '🔌 MCP 连接器给皮沃接外部工具(文件系统、数据库、浏览器…),一行命令接入'], ['#mcp-save', '添加'],
      ['#act h1', '皮 沃'], ['#act .sub', '粘贴任意一家 API Key,一步激活DeepSeek · 通义千问 · 火山方舟 · OpenAI · Claude 都认识'],
      ['#act .sub b', '一步激活'], ['#actbtn', '激活'], ['#actresult .arow:nth-of-type(1) span', '服务商'],
      ['#actresult .arow:nth-of-type(2) span', '模型'], ['#actgo', '开始使用 →'],
      // The key stays here; the conversations go to the chosen provider.
      ['#act .foot', 'Key 只存在这台电脑上(~/.pivora,权限 600);对话内容会发给你选的服务商没有 Key?去 DeepSeek / 阿里云百炼 / 火山方舟官网申请,几分钟搞定'],
    ];
    const got = await p.evaluate((t) => t.map(([sel]) => { const e = document.querySelector(sel); return e ? e.textContent.trim() : null; }), texts);
    assert.deepEqual(got, texts.map((t) => t[1]));
    const attrs = [
      ['#search', 'placeholder', '搜索对话'], ['#input', 'placeholder', '让皮沃帮你做事…'], ['#btn-attach', 'title', '添加图片'],
      ['#send', 'title', '发送'], ['#set-model-input', 'placeholder', '模型名,回车生效'], ['#sk-search', 'placeholder', '搜索技能'],
      ['#sk-giturl', 'placeholder', '粘贴 GitHub 仓库地址 https://github.com/…'], ['#mcp-name', 'placeholder', '名字,如 filesystem'],
      ['#mcp-cmd', 'placeholder', '启动命令,如 npx -y @modelcontextprotocol/server-filesystem ~/Desktop'],
      ['#keyinput', 'placeholder', 'sk-…  粘贴你的 API Key'],
    ];
    const gotAttrs = await p.evaluate((t) => t.map(([sel, a]) => document.querySelector(sel).getAttribute(a)), attrs);
    assert.deepEqual(gotAttrs, attrs.map((a) => a[2]));
    await s.close();
  });

  test('the hero\'s texts and suggestion chips; a chip sends its text', async () => {
    const s = await chat();
    const p = s.page;
    assert.equal(await p.locator('.hero-title').textContent(), '我是 皮沃,这台 Linux 电脑我熟。要做什么?');
    assert.equal(await p.locator('.hero-title b').textContent(), '皮沃');
    assert.equal(await p.locator('.hero-sub').textContent(), '我能真正动手:跑命令、读写文件、联网搜索、打开应用、控制系统。危险操作会先问你。');
    assert.deepEqual(await p.locator('.hero-chip').allTextContents(),
      ['整理一下我的下载文件夹', '今天有什么重要科技新闻', '看看我桌面上有哪些大文件', '写个脚本每天备份某个文件夹']);
    assert.equal(await p.locator('.hero img').getAttribute('src'), 'assets/logo-badge.png');
    await p.locator('.hero-chip').nth(2).click();
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    assert.equal((await p.evaluate(() => window.__fake.callsOf('send_message')[0].args.text)), '看看我桌面上有哪些大文件');
    assert.equal(await p.locator('.hero').count(), 0);
    await s.close();
  });
});

describe('layout at 1080 × 740', () => {
  const px = (v) => Math.round(parseFloat(v));
  test('regions, widths and layers', async () => {
    const s = await chat();
    const p = s.page;
    await emit(p, { type: 'source', url: 'https://a.example/' });
    const m = await p.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      const cs = (id) => getComputedStyle(document.getElementById(id));
      return {
        topbar: r('topbar').height, sidebar: r('sidebar').width, rail: r('rail').width, railPos: cs('rail').position,
        railLeft: r('rail').left, center: r('center').width, column: r('streaminner').width, cwrap: document.querySelector('.cwrap').getBoundingClientRect().width,
        bodyTop: r('body').top, bodyBottom: r('body').bottom,
        z: ['topbar', 'activate', 'settings', 'skills-modal', 'mode-menu', 'model-menu'].map((i) => cs(i).zIndex),
        font: [getComputedStyle(document.body).fontSize, getComputedStyle(document.body).color, getComputedStyle(document.body).backgroundColor],
        fontFamily: getComputedStyle(document.body).fontFamily,
        overflow: getComputedStyle(document.body).overflow,
        select: getComputedStyle(document.body).userSelect,
        topPad: cs('topbar').paddingLeft, send: [r('send').width, r('send').height],
        stream: [cs('stream').paddingTop, cs('stream').paddingRight, cs('stream').paddingBottom, cs('stream').overflowY, cs('stream').scrollBehavior],
        composer: [cs('composer').paddingTop, cs('composer').paddingLeft, cs('composer').paddingBottom],
        mono: getComputedStyle(document.documentElement).getPropertyValue('--mono').trim(),
        appRegion: cs('topbar').getPropertyValue('-webkit-app-region'),
      };
    });
    assert.equal(m.topbar, 38);
    assert.equal(m.sidebar, 248);
    assert.equal(m.rail, 260);
    assert.equal(m.railPos, 'static');
    assert.equal(m.railLeft, 1080 - 260);
    assert.equal(m.center, 1080 - 248 - 260);
    assert.equal(m.column, 1080 - 248 - 260 - 60);
    assert.equal([m.bodyTop, m.bodyBottom].join(), '38,740');
    assert.deepEqual(m.z, ['10', '30', '50', '55', '60', '60']);
    assert.deepEqual(m.font, ['14px', 'rgb(243, 236, 224)', 'rgb(20, 17, 13)']);
    assert.equal(m.fontFamily, '-apple-system, "PingFang SC", "Helvetica Neue", sans-serif');
    assert.equal(m.mono, 'ui-monospace, "SF Mono", SFMono-Regular, Menlo, monospace');
    assert.equal(m.overflow, 'hidden');
    assert.equal(m.select, 'none');
    assert.equal(m.topPad, '88px');
    assert.deepEqual(m.send, [34, 34]);
    assert.deepEqual(m.stream, ['24px', '30px', '8px', 'auto', 'smooth']);
    assert.deepEqual(m.composer, ['10px', '30px', '18px']);
    assert.equal(m.appRegion, 'drag');
    // Without the rail the reading column stops at 760 px.
    await p.click('#newchat');
    await p.waitForFunction(() => !document.getElementById('rail').classList.contains('show'));
    assert.equal(await p.evaluate(() => document.getElementById('streaminner').getBoundingClientRect().width), 760);
    assert.equal(await p.evaluate(() => document.querySelector('.cwrap').getBoundingClientRect().width), 760);
    await s.close();
  });

  test('at 960 px or less the shown rail lies over the centre column', async () => {
    for (const [width, overlay] of [[961, false], [960, true], [820, true]]) {
      const s = await chat({}, { viewport: { width, height: 600 } });
      const p = s.page;
      await emit(p, { type: 'plan', steps: [{ text: 'x', status: 'pending' }] });
      const m = await p.evaluate(() => {
        const rail = document.getElementById('rail');
        const cs = getComputedStyle(rail);
        const r = rail.getBoundingClientRect();
        return { pos: cs.position, z: cs.zIndex, bg: cs.backgroundColor, shadow: cs.boxShadow, top: r.top, bottom: r.bottom, right: r.right,
          width: r.width, center: document.getElementById('center').getBoundingClientRect().width,
          composer: document.getElementById('composer').getBoundingClientRect().top };
      });
      assert.equal(m.width, 260, `${width}`);
      assert.equal(m.right, width);
      if (overlay) {
        // Over the conversation, ending where the composer begins; opaque, since a window without
        // compositing draws a translucent background as none.
        assert.deepEqual([m.pos, m.z, m.bg, m.top, m.bottom], ['fixed', '20', 'rgb(20, 16, 12)', 38, m.composer], `${width}`);
        assert.equal(m.shadow, 'rgba(0, 0, 0, 0.5) -12px 0px 40px 0px');
        assert.equal(m.center, width - 248);
      } else {
        assert.equal(m.pos, 'static');
        assert.equal(m.center, width - 248 - 260);
      }
      await s.close();
    }
  });

  test('computed styles of the stream items', async () => {
    const s = await chat();
    const p = s.page;
    await p.fill('#input', '桌面');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    await emit(p, ...TASK, { type: 'error', text: '出错' }, { type: 'tool_start', id: 't9', name: 'x', summary: '还在跑' });
    await p.waitForFunction(() => { const c = document.querySelector('.confirm.decided'); return c && !c.getAnimations().length; });
    const table = [
      ['.msg.user .b', 'borderBottomRightRadius', '4px'], ['.msg.user .b', 'whiteSpace', 'pre-wrap'], ['.msg.user .b', 'userSelect', 'text'],
      ['.bubble', 'fontSize', '14px'], ['.bubble', 'userSelect', 'text'], ['.bubble strong', 'color', 'rgb(255, 255, 255)'],
      ['.bubble a', 'color', 'rgb(224, 164, 99)'], ['.bubble a', 'textDecorationLine', 'none'], ['.bubble h3', 'fontSize', '15px'],
      ['.bubble pre', 'backgroundColor', 'rgba(0, 0, 0, 0.4)'], ['.bubble pre code', 'backgroundColor', 'rgba(0, 0, 0, 0)'],
      ['.bubble ul', 'paddingLeft', '20px'], ['.copy', 'opacity', '0'],
      ['.think', 'maxHeight', '48px'], ['.think', 'borderLeftWidth', '2px'],
      ['.toolgroup', 'borderTopLeftRadius', '12px'], ['.tool-row + .tool-row', 'borderTopWidth', '1px'],
      ['.ic-ok', 'color', 'rgb(127, 201, 154)'], ['.ic-bad', 'color', 'rgb(224, 138, 122)'], ['.ic-deny', 'color', 'rgb(232, 185, 100)'],
      ['.confirm', 'borderTopLeftRadius', '13px'], ['.confirm.decided', 'opacity', '0.55'], ['.confirm.decided', 'pointerEvents', 'none'],
      ['.confirm .allow', 'color', 'rgb(42, 28, 12)'], ['.confirm .c-detail', 'maxHeight', '130px'],
      ['.errline', 'color', 'rgb(224, 138, 122)'], ['.errline', 'userSelect', 'text'],
      ['.statusline .spin', 'width', '11px'], ['.tool-row .spin', 'width', '13px'],
      ['.compact-div', 'fontSize', '11.5px'], ['.exec-btn', 'fontWeight', '700'],
      ['.plan-item.done .pi-t', 'textDecorationLine', 'line-through'], ['.plan-item.doing', 'color', 'rgb(243, 236, 224)'],
      ['.out-item', 'fontSize', '12px'], ['.rail-sec h4', 'fontSize', '11px'],
    ];
    const got = await p.evaluate((t) => t.map(([sel, prop]) => { const e = document.querySelector(sel); return e ? getComputedStyle(e)[prop] : 'missing'; }), table);
    for (let i = 0; i < table.length; i++) assert.equal(got[i], table[i][2], `${table[i][0]} ${table[i][1]}`);
    await s.close();
  });
});

describe('screenshots for review', () => {
  test('key screen, a finished task, the sidebar, both menus, settings and the skills dialog', async () => {
    const dir = shotDir();
    const k = await openPage(box.browser, { replies: { get_state: { value: { activated: false, version: '0.4.0' } },
      detect_key: { value: [{ provider_id: 'deepseek', label: 'DeepSeek', ok: true, models: ['deepseek-chat', 'deepseek-reasoner'], default_model: 'deepseek-chat', error: '' }] } } });
    await k.page.fill('#keyinput', 'sk-abc');
    await k.page.press('#keyinput', 'Enter');
    await k.page.locator('#actresult').waitFor();
    await k.page.screenshot({ path: path.join(dir, 'key-screen.png') });
    await k.close();

    const s = await chat({
      sessions_list: { value: [{ id: 's1000', title: '看看桌面上的大文件', count: 8 }, { id: 's9', title: '整理下载文件夹', count: 6 }, { id: 's8', title: '', count: 1 }] },
      skills_list: { value: [{ id: 'research', label: '调研', description: '查证事实、梳理行业/市场/背景信息', builtin: true, enabled: true },
        { id: 'x', label: 'Awesome Skill', description: '来自 GitHub 的第三方技能示例', builtin: false, enabled: false }] },
      mcp_list: { value: { servers: [{ name: 'filesystem', command: 'npx', args: ['-y', '@modelcontextprotocol/server-filesystem', '~/Desktop'], trust: 'ask' }], config_error: null } },
      check_update: { value: { current: '0.4.0', update: true, version: '0.5.0', url: 'u', notes: '' } },
    });
    const p = s.page;
    await p.fill('#input', '看看我桌面上有哪些大文件');
    await p.press('#input', 'Enter');
    await p.waitForFunction(() => window.__fake.callsOf('send_message').length === 1);
    await emit(p, ...TASK, { type: 'idle', status: 'completed' });
    await p.waitForFunction(() => { const c = document.querySelector('.confirm.decided'); return c && !c.getAnimations().length; });
    await p.waitForTimeout(400);
    await p.screenshot({ path: path.join(dir, 'finished-task.png') });
    await p.locator('#sidebar').screenshot({ path: path.join(dir, 'sidebar.png') });
    await p.click('#btn-mode');
    await p.screenshot({ path: path.join(dir, 'mode-menu.png') });
    await p.click('#btn-model');
    await p.waitForFunction(() => window.__fake.callsOf('list_models').length === 1);
    await p.waitForTimeout(50);
    await p.screenshot({ path: path.join(dir, 'model-menu.png') });
    await p.click('#stream');
    await p.click('#chip');
    await p.screenshot({ path: path.join(dir, 'settings.png') });
    await p.click('#open-skills');
    await p.locator('.mcp-item').waitFor();
    await p.screenshot({ path: path.join(dir, 'skills-dialog.png') });
    await s.close();
  });
});
