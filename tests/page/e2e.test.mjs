// The page against the real program: the commands' test host with a fresh data folder, a loopback
// model provider, a real MCP server and real git. The steps build on each other, in order.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium, ROOT } from './harness.mjs';
import { GOOD_KEY, startProvider, startHost, makeSkillRepo, gitEnv, tempDir } from './e2e_support.mjs';

const HOST = process.env.PIVORA_E2E_HOST || path.join(ROOT, 'build', 'tests', 'pivora-e2e-host');
const MEMORY_SERVER = path.join(ROOT, 'tests/node_modules/@modelcontextprotocol/server-memory/dist/index.js');
const skip = fs.existsSync(HOST) ? false : 'the test host is not built (' + HOST + ')';

describe('the page against the real program', { skip }, () => {
  let provider, host, browser, page, work, home;
  const errors = [];

  before(async () => {
    work = tempDir('pivora-page-e2e-');
    home = path.join(work, 'home');
    fs.mkdirSync(home, { recursive: true });
    fs.writeFileSync(path.join(home, 'hello.txt'), 'hi\n');
    fs.writeFileSync(path.join(home, 'doomed.txt'), 'bye\n');
    fs.mkdirSync(path.join(home, 'Documents'));
    makeSkillRepo(work, 'e2e', 'toolkit', { 'notes/SKILL.md': '---\nlabel: 笔记助手\ndescription: 帮你记笔记\n---\n记下来\n' });
    provider = await startProvider();
    // Only the first provider is reachable; the others refuse at once on a closed loopback port.
    const env = Object.assign(gitEnv(work), {
      HOME: home, PIVORA_HOME: path.join(home, '.pivora'), PIVORA_ORIGIN_DEEPSEEK: provider.origin,
      PIVORA_ORIGIN_QWEN: 'http://127.0.0.1:9', PIVORA_ORIGIN_ARK: 'http://127.0.0.1:9',
      PIVORA_ORIGIN_OPENAI: 'http://127.0.0.1:9', PIVORA_ORIGIN_ANTHROPIC: 'http://127.0.0.1:9',
      PIVORA_UPDATE_FEED_URL: '',
    });
    delete env.USERPROFILE;
    host = await startHost(HOST, path.join(ROOT, 'ui/index.html'), env);
    browser = await launchChromium();
    const ctx = await browser.newContext({ viewport: { width: 1080, height: 740 } });
    await ctx.addInitScript({ path: path.join(path.dirname(new URL(import.meta.url).pathname), 'host_bridge.js') });
    page = await ctx.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('dialog', (d) => d.accept());
    await page.goto(host.url);
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.stop();
    if (provider) await provider.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
    assert.deepEqual(errors, [], 'the page threw');
  });

  const idle = () => page.waitForFunction(() => !S.busy && document.getElementById('send').title === '发送', null, { timeout: 30000 });
  // The page turns busy as it shows the message; a quick task may already be over when this returns.
  async function send(text) {
    const shown = await page.locator('.msg.user').count();
    await page.fill('#input', text);
    await page.press('#input', 'Enter');
    await page.waitForFunction((n) => document.querySelectorAll('.msg.user').length > n, shown);
  }

  test('key screen: a refused key names the providers, the good one is detected and activated', async () => {
    await page.locator('#activate').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#set-version').textContent(), 'v0.4.0');
    await page.fill('#keyinput', 'sk-wrong');
    await page.click('#actbtn');
    await page.waitForFunction(() => document.getElementById('actstatus').className === 'err', null, { timeout: 30000 });
    const refused = await page.locator('#actstatus').textContent();
    assert.match(refused, /^没有服务商认这把 Key。DeepSeek:invalid api key \/ 通义千问:/);
    assert.ok(refused.length <= '没有服务商认这把 Key。'.length + 120 + '…'.length);
    await page.fill('#keyinput', '  ' + GOOD_KEY + ' ');
    await page.press('#keyinput', 'Enter');
    await page.locator('#actresult').waitFor({ timeout: 30000 });
    assert.equal(await page.locator('#actstatus').textContent(), '识别成功:DeepSeek');
    assert.deepEqual(await page.locator('#act-model option').allTextContents(), ['deepseek-chat', 'deepseek-reasoner']);
    await page.click('#actgo');
    await page.locator('#activate').waitFor({ state: 'hidden' });
    await page.locator('.hero').waitFor();
    assert.equal(await page.locator('#chip-text').innerText(), 'DeepSeek · deepseek-chat');
    const cfg = JSON.parse(fs.readFileSync(path.join(home, '.pivora/config.json'), 'utf8'));
    assert.equal(cfg.api_key, GOOD_KEY);
  });

  test('a message and its streamed answer; the title arrives in the list', async () => {
    await send('你好');
    await idle();
    assert.equal(await page.locator('.msg.bot .bubble').last().innerText(), '你好,我是测试模型。');
    await page.locator('.sess .ttl', { hasText: '桌面整理' }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator('.sess.active .ttl').innerText(), '桌面整理');
  });

  test('a tool call lands in a tool group with its result', async () => {
    await send('帮我列目录');
    await idle();
    const group = page.locator('.toolgroup').last();
    assert.equal(await group.locator('.tg-sum').innerText(), '完成 1 个操作');
    assert.equal(await group.locator('.tr-sum').textContent(), '浏览: ~');
    assert.equal(await group.locator('.tg-ic.ic-ok').count(), 1);
    assert.match(await group.locator('.tr-prev').textContent(), /hello\.txt/);
    assert.equal(await page.locator('.msg.bot .bubble').last().innerText(), '目录里有这些文件。');
  });

  test('a confirmation answered by a click lets the deletion run', async () => {
    await send('帮我删文件');
    const card = page.locator('.confirm').last();
    await card.waitFor({ timeout: 30000 });
    assert.match(await card.locator('.c-title').innerText(), /^⚠️ 需要你点头:/);
    assert.match(await card.locator('.c-detail').textContent(), /doomed\.txt/);
    await card.locator('.allow').click();
    assert.equal(await card.locator('.c-title').innerText(), '✓ 已允许');
    await idle();
    assert.equal(fs.existsSync(path.join(home, 'doomed.txt')), false);
    assert.equal(await page.locator('.toolgroup').last().locator('.tg-ic.ic-ok').count(), 1);
    assert.equal(await page.locator('.toolgroup').last().locator('.tg-sum').innerText(), '完成 1 个操作');
    assert.equal(await page.locator('.msg.bot .bubble').last().innerText(), '挪进回收站了。');
    // The card ended the group: the row sits in the group above it.
    const order = await page.evaluate(() => [...document.getElementById('streaminner').children].slice(-3).map((e) => e.className));
    assert.deepEqual(order, ['toolgroup', 'confirm decided', 'msg bot']);
  });

  test('stop ends a running answer and the page leaves busy', async () => {
    await send('慢慢说');
    await page.waitForFunction(() => /第3句/.test([...document.querySelectorAll('.msg.bot .bubble')].pop()?.innerText || ''), null, { timeout: 30000 });
    // Past the double-click guard, a click on the button is a stop.
    await page.waitForFunction(() => performance.now() - sentAt >= STOP_CLICK_GUARD_MS);
    await page.click('#send');
    await idle();
    const text = await page.locator('.msg.bot .bubble').last().innerText();
    assert.doesNotMatch(text, /第299句/);
  });

  test('a reopened session replays its messages and tool rows', async () => {
    await page.click('#newchat');
    await page.locator('.hero').waitFor();
    await page.locator('.sess', { hasText: '桌面整理' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#streaminner .msg.user').length >= 4);
    const users = await page.locator('.msg.user .b').allInnerTexts();
    assert.deepEqual(users, ['你好', '帮我列目录', '帮我删文件', '慢慢说']);
    assert.deepEqual(await page.locator('.tr-sum').allTextContents(), ['浏览: ~', '删除: ~/doomed.txt']);
    assert.equal(await page.locator('.tg-ic.ic-ok').count(), 2);
    assert.equal(await page.locator('.msg.user .b', { hasText: '[系统校验]' }).count(), 0);
  });

  test('a confirmation shows what a command hides, by code point, the removal in sight', async () => {
    await send('藏起来的命令');
    const card = page.locator('.confirm').last();
    await card.waitFor({ timeout: 30000 });
    assert.equal(await card.locator('.c-title').innerText(), "⚠️ 需要你点头:执行命令: ls '⟨U+2800×3000⟩'; rm -rf ~/Documents");
    const detail = card.locator('.c-detail');
    assert.equal(await detail.textContent(), "1 │ ls '⟨U+2800×3000⟩'; rm -rf ~/Documents");
    // In the box as it is shown, without scrolling it.
    const inSight = await detail.evaluate((el) => {
      const text = el.firstChild;
      const at = text.textContent.indexOf('rm -rf ~/Documents');
      const r = document.createRange();
      r.setStart(text, at);
      r.setEnd(text, at + 'rm -rf ~/Documents'.length);
      const box = el.getBoundingClientRect();
      const words = r.getBoundingClientRect();
      return el.scrollTop === 0 && words.top >= box.top && words.bottom <= box.bottom && words.right <= box.right;
    });
    assert.ok(inSight);
    await card.locator('.deny').click();
    await idle();
    assert.ok(fs.existsSync(path.join(home, 'Documents')));
  });

  test('a skill installed from a local repository', async () => {
    await page.click('#open-skills');
    await page.locator('.sk-item').first().waitFor();
    await page.fill('#sk-giturl', 'https://github.com/e2e/toolkit');
    await page.click('#sk-install');
    await page.waitForFunction(() => document.getElementById('sk-msg').className !== '', null, { timeout: 60000 });
    assert.equal(await page.locator('#sk-msg').getAttribute('class'), 'ok', await page.locator('#sk-msg').textContent());
    assert.equal(await page.locator('#sk-msg').textContent(), '已安装 1 个技能:笔记助手');
    const row = page.locator('.sk-item', { hasText: '笔记助手' });
    await row.waitFor();
    assert.equal(await row.locator('.sk-tag').textContent(), 'GitHub');
    assert.equal(await row.locator('.sk-i-del').count(), 1);
  });

  test('an MCP server added, tested and removed', async () => {
    await page.fill('#mcp-name', 'mem');
    await page.fill('#mcp-cmd', 'node ' + MEMORY_SERVER);
    await page.click('#mcp-save');
    await page.locator('.mcp-item', { hasText: 'mem' }).waitFor();
    assert.equal(await page.locator('#mcp-msg').textContent(), '已添加,点「测试」确认能连上');
    const row = page.locator('.mcp-item', { hasText: 'mem' });
    assert.equal(await row.locator('.mi-cmd').textContent(), 'node ' + MEMORY_SERVER);
    assert.equal(await row.locator('.mi-trust').textContent(), '询问');
    await row.locator('.mi-act').click();
    await page.waitForFunction(() => document.getElementById('mcp-msg').className !== '', null, { timeout: 60000 });
    assert.match(await page.locator('#mcp-msg').textContent(), /^✓ mem 可用,\d+ 个工具:.*create_entities/);
    await row.locator('.mi-del').click();
    await page.click('#ask-modal.open #ask-ok');
    await page.locator('#mcp-list .mcp-empty').waitFor();
    assert.equal(await page.locator('#mcp-list').innerText(), '还没接任何 MCP 工具。常用:文件系统 / GitHub / 数据库 / 浏览器。');
  });
});
