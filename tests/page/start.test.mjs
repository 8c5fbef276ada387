// Start-up, the provider state shown in the page, the key screen and the preview bridge.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, callsOf, names } from './harness.mjs';

const box = useBrowser();
const INACTIVE = { activated: false, version: '0.4.0' };

const probe = (id, label, ok, models = [], def = '', error = '') =>
  ({ provider_id: id, label, ok, models, default_model: def, error });

describe('boot', () => {
  test('with a setup: listener first, then modes, state, new session, list and update check, in that order', async () => {
    const s = await openPage(box.browser);
    await s.page.waitForFunction(() => window.__fake.names().includes('check_update'));
    const log = await s.page.evaluate(() => window.__fake.log);
    assert.deepEqual(log, ['listen:pv', 'access_modes', 'get_state', 'session_new', 'sessions_list', 'check_update']);
    const calls = await s.page.evaluate(() => window.__fake.calls.map((c) => [c.cmd, c.withArgs]));
    assert.deepEqual(calls.slice(0, 3), [['access_modes', false], ['get_state', false], ['session_new', false]]);
    assert.equal(await s.page.locator('#activate').isVisible(), false);
    assert.equal(await s.page.locator('.hero').isVisible(), true);
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'input');
    assert.equal(await s.page.locator('#mode-label').innerText(), '询问');
    await s.close();
  });

  test('without a setup: the key screen, focus on the key 200 ms later, and no session or update check', async () => {
    const s = await openPage(box.browser, { replies: { get_state: { value: INACTIVE } }, clock: true, waitBoot: false });
    await s.tick(50);
    assert.equal(await s.page.locator('#activate').isVisible(), true);
    assert.notEqual(await s.page.evaluate(() => document.activeElement.id), 'keyinput');
    await s.tick(200);
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'keyinput');
    await s.tick(1000);
    assert.deepEqual(await s.page.evaluate(() => window.__fake.log), ['listen:pv', 'access_modes', 'get_state']);
    assert.equal(await s.page.locator('#chip-text').innerText(), '未激活');
    assert.equal(await s.page.locator('#chip .dot').isVisible(), true);
    await s.close();
  });

  const folders = [
    { name: 'the default folder', state: { ...INACTIVE, data_dir: '~/.pivora' }, shown: '~/.pivora' },
    { name: 'a folder that PIVORA_HOME names', state: { ...INACTIVE, data_dir: '/srv/<皮沃>' }, shown: '/srv/<皮沃>' },
    { name: 'a state without the folder', state: INACTIVE, shown: '~/.pivora' },
  ];
  for (const f of folders) {
    test(`the key screen's foot names where the key is kept: ${f.name}`, async () => {
      const s = await openPage(box.browser, { replies: { get_state: { value: f.state } } });
      await s.page.locator('#activate').waitFor();
      const foot = await s.page.locator('#activate .foot').innerText();
      assert.ok(foot.startsWith('Key 只存在这台电脑上(' + f.shown + ',权限 600);'), foot);
      await s.close();
    });
  }

  const failures = [
    { name: 'access_modes rejected', replies: { access_modes: { reject: '坏了' } }, calls: ['access_modes'], mode: '标准' },
    { name: 'get_state rejected', replies: { get_state: { reject: '读不到' } }, calls: ['access_modes', 'get_state'], mode: '询问' },
    { name: 'session_new rejected', replies: { session_new: { reject: '没有 id' } }, calls: ['access_modes', 'get_state', 'session_new'], mode: '询问' },
  ];
  for (const f of failures) {
    test(`start failure: ${f.name} ends boot with one error line and no key screen`, async () => {
      const replies = Object.assign({ get_state: { value: INACTIVE } }, f.replies);
      if (f.name === 'session_new rejected') delete replies.get_state;
      const s = await openPage(box.browser, { replies });
      await s.page.waitForTimeout(300);
      const err = Object.values(f.replies)[0].reject;
      assert.deepEqual(await s.page.locator('#streaminner .errline').allInnerTexts(), ['启动异常: ' + err]);
      assert.equal(await s.page.locator('#activate').isVisible(), false);
      assert.deepEqual(await names(s.page), f.calls);
      assert.equal(await s.page.locator('#mode-label').innerText(), f.mode);
      await s.close();
    });
  }

  test('a mode list without "ask" labels the mode button 询问', async () => {
    const s = await openPage(box.browser, { replies: { access_modes: { value: [{ id: 'auto', label: '自动' }] } } });
    assert.equal(await s.page.locator('#mode-label').innerText(), '询问');
    await s.close();
  });
});

describe('provider state in the page', () => {
  const cases = [
    { name: 'fixed model', st: { activated: true, model: 'qwen-max', provider_id: 'qwen', provider_label: '通义千问', version: '0.4.0' },
      chip: '通义千问 · qwen-max', bold: 'qwen-max', model: 'qwen-max', rows: ['通义千问', 'qwen-max', 'v0.4.0'] },
    { name: 'automatic model', st: { activated: true, model: 'auto', provider_id: 'ark', provider_label: '火山方舟', version: '0.4.0' },
      chip: '火山方舟 · 自动', bold: '自动', model: '自动', rows: ['火山方舟', 'auto', 'v0.4.0'] },
    { name: 'no setup', st: INACTIVE, chip: '未激活', bold: null, model: '模型', rows: ['–', '–', 'v0.4.0'] },
    { name: 'no version', st: { activated: false }, chip: '未激活', bold: null, model: '模型', rows: ['–', '–', 'v?'] },
  ];
  for (const c of cases) {
    test(`applyState: ${c.name}`, async () => {
      const s = await openPage(box.browser, { replies: { get_state: { value: c.st } } });
      const p = s.page;
      assert.equal(await p.locator('#chip-text').innerText(), c.chip);
      assert.equal(await p.locator('#chip-text b').count(), c.bold === null ? 0 : 1);
      if (c.bold !== null) assert.equal(await p.locator('#chip-text b').innerText(), c.bold);
      assert.equal(await p.locator('#model-label').textContent(), c.model);
      const rows = await p.evaluate(() => ['set-provider', 'set-model', 'set-version'].map((i) => document.getElementById(i).textContent));
      assert.deepEqual(rows, c.rows);
      await s.close();
    });
  }

  test('a provider label with markup is shown as text', async () => {
    const st = { activated: true, model: '<i>m</i>', provider_id: 'x', provider_label: '<img src=x onerror="window.__hit=1">', version: '1' };
    const s = await openPage(box.browser, { replies: { get_state: { value: st } } });
    assert.equal(await s.page.locator('#chip-text').innerText(), '<img src=x onerror="window.__hit=1"> · <i>m</i>');
    assert.equal(await s.page.locator('#chip-text img, #chip-text i').count(), 0);
    await s.close();
  });

  test('the state chip toggles the settings panel only with a setup', async () => {
    const s = await openPage(box.browser);
    await s.page.click('#chip');
    assert.equal(await s.page.locator('#settings').isVisible(), true);
    await s.page.click('#chip');
    assert.equal(await s.page.locator('#settings').isVisible(), false);
    await s.close();
    const k = await openPage(box.browser, { replies: { get_state: { value: INACTIVE } } });
    await k.page.evaluate(() => document.getElementById('chip').click());
    assert.equal(await k.page.locator('#settings').isVisible(), false);
    await k.close();
  });
});

describe('key screen', () => {
  async function keyScreen(replies) {
    const s = await openPage(box.browser, { replies: Object.assign({ get_state: { value: INACTIVE } }, replies) });
    return s;
  }
  async function detect(p, key) {
    await p.fill('#keyinput', key);
    await p.press('#keyinput', 'Enter');
    await p.waitForFunction(() => !document.getElementById('actbtn').disabled);
  }

  test('a key of blanks sends nothing', async () => {
    const s = await keyScreen({});
    await s.page.fill('#keyinput', '  \u3000 ');
    await s.page.press('#keyinput', 'Enter');
    await s.page.click('#actbtn');
    await s.page.waitForTimeout(50);
    assert.equal((await callsOf(s.page, 'detect_key')).length, 0);
    assert.equal(await s.page.locator('#actstatus').innerText(), '');
    await s.close();
  });

  // The failure list is cut to 120 UTF-16 units; a pair split by the cut loses its first half.
  const refusals = [
    { name: 'joined list under the limit', reply: [probe('deepseek', 'DeepSeek', false, [], '', '401'), probe('qwen', '通义千问', false, [], '', '超时')],
      shown: 'DeepSeek:401 / 通义千问:超时' },
    { name: 'astral character split by the cut', reply: [probe('a', 'A', false, [], '', 'x'.repeat(117) + '😀尾巴')],
      shown: 'A:' + 'x'.repeat(117) + '…' },
    { name: 'astral character ending at the cut', reply: [probe('a', 'A', false, [], '', 'x'.repeat(116) + '😀尾巴')],
      shown: 'A:' + 'x'.repeat(116) + '😀…' },
  ];
  for (const r of refusals) {
    test(`no provider accepts the key: ${r.name}`, async () => {
      const s = await keyScreen({ detect_key: { value: r.reply } });
      await detect(s.page, ' sk-bad ');
      assert.deepEqual((await callsOf(s.page, 'detect_key')).map((c) => c.args), [{ key: 'sk-bad' }]);
      assert.equal(await s.page.locator('#actstatus').textContent(), '没有服务商认这把 Key。' + r.shown);
      assert.equal(await s.page.getAttribute('#actstatus', 'class'), 'err');
      assert.equal(await s.page.locator('#actresult').isVisible(), false);
      await s.close();
    });
  }

  test('two accepted providers: both named, the first chosen, switching refills the models', async () => {
    const s = await keyScreen({ detect_key: { value: [
      probe('deepseek', 'DeepSeek', true, ['deepseek-chat', 'deepseek-reasoner'], 'deepseek-reasoner'),
      probe('qwen', '通义千问', true, ['qwen-plus', 'qwen-max', 'qwen-turbo'], 'qwen-max'),
      probe('ark', '火山方舟', false, [], '', '401'),
    ] } });
    const p = s.page;
    await detect(p, 'sk-good');
    assert.equal(await p.locator('#actstatus').textContent(), '识别成功:DeepSeek、通义千问');
    assert.equal(await p.getAttribute('#actstatus', 'class'), '');
    assert.equal(await p.locator('#actresult').isVisible(), true);
    assert.deepEqual(await p.locator('#act-provider option').allTextContents(), ['DeepSeek', '通义千问']);
    assert.equal(await p.inputValue('#act-model'), 'deepseek-reasoner');
    await p.selectOption('#act-provider', '1');
    assert.deepEqual(await p.locator('#act-model option').allTextContents(), ['qwen-plus', 'qwen-max', 'qwen-turbo']);
    assert.equal(await p.inputValue('#act-model'), 'qwen-max');
    await s.close();
  });

  const modelChoices = [
    { name: 'empty model list offers the default alone', models: [], def: 'd-1', options: ['d-1'], chosen: 'd-1' },
    { name: 'a default outside the list chooses the first', models: ['m-1', 'm-2'], def: 'zz', options: ['m-1', 'm-2'], chosen: 'm-1' },
  ];
  for (const c of modelChoices) {
    test(`model choice: ${c.name}`, async () => {
      const s = await keyScreen({ detect_key: { value: [probe('openai', 'OpenAI', true, c.models, c.def)] } });
      await detect(s.page, 'sk-x');
      assert.deepEqual(await s.page.locator('#act-model option').allTextContents(), c.options);
      assert.equal(await s.page.inputValue('#act-model'), c.chosen);
      await s.close();
    });
  }

  test('the detected key is activated even after the field was edited, then the chat opens without an update check', async () => {
    const s = await keyScreen({ detect_key: { value: [
      probe('deepseek', 'DeepSeek', true, ['deepseek-chat']), probe('openai', 'OpenAI', true, ['gpt-4o', 'gpt-4o-mini'], 'gpt-4o')] } });
    const p = s.page;
    await detect(p, 'sk-detected');
    await p.selectOption('#act-provider', '1');
    await p.selectOption('#act-model', 'gpt-4o-mini');
    await p.fill('#keyinput', 'sk-edited-later');
    await p.click('#actgo');
    await p.waitForFunction(() => window.__fake.names().includes('sessions_list'));
    assert.deepEqual((await callsOf(p, 'activate')).map((c) => c.args),
      [{ providerId: 'openai', key: 'sk-detected', model: 'gpt-4o-mini', baseUrl: null }]);
    assert.equal(await p.locator('#activate').isVisible(), false);
    assert.equal(await p.locator('#chip-text').innerText(), 'DeepSeek · gpt-4o-mini');
    assert.equal(await p.locator('.hero').isVisible(), true);
    assert.equal(await p.evaluate(() => document.activeElement.id), 'input');
    await p.waitForTimeout(100);
    const after = await names(p);
    assert.deepEqual(after.slice(after.indexOf('activate')), ['activate', 'session_new', 'sessions_list']);
    await s.close();
  });

  const rejections = [
    { name: 'detection rejected', replies: { detect_key: { reject: '网络断了' } }, activate: false, status: '探测失败: 网络断了', panel: false },
    { name: 'activation rejected', replies: { detect_key: { value: [probe('deepseek', 'DeepSeek', true, ['deepseek-chat'])] }, activate: { reject: '未知 provider' } },
      activate: true, status: '激活失败: 未知 provider', panel: true },
  ];
  for (const r of rejections) {
    test(`key screen: ${r.name}`, async () => {
      const s = await keyScreen(r.replies);
      const p = s.page;
      await detect(p, 'sk-1');
      if (r.activate) {
        await p.click('#actgo');
        await p.waitForFunction(() => document.getElementById('actstatus').className === 'err');
      }
      assert.equal(await p.locator('#actstatus').textContent(), r.status);
      assert.equal(await p.getAttribute('#actstatus', 'class'), 'err');
      assert.equal(await p.locator('#actresult').isVisible(), r.panel);
      assert.equal(await p.locator('#activate').isVisible(), true);
      assert.equal(await p.isEnabled('#actbtn'), true);
      assert.equal(await p.inputValue('#keyinput'), 'sk-1');
      assert.equal((await callsOf(p, 'session_new')).length, 0);
      await s.close();
    });
  }

  test('the button is disabled while detecting, and a new detection hides the result panel', async () => {
    const s = await keyScreen({ detect_key: { value: [probe('deepseek', 'DeepSeek', true, ['deepseek-chat'])] } });
    const p = s.page;
    await detect(p, 'sk-1');
    assert.equal(await p.locator('#actresult').isVisible(), true);
    await p.evaluate(() => window.__fake.set('detect_key', { hold: true }));
    await p.press('#keyinput', 'Enter');
    await p.waitForFunction(() => window.__fake.heldCount('detect_key') === 1);
    assert.equal(await p.isDisabled('#actbtn'), true);
    assert.equal(await p.locator('#actstatus').textContent(), '正在识别这把 Key 属于哪家…');
    assert.equal(await p.locator('#actresult').isVisible(), false);
    await p.evaluate(() => window.__fake.release('detect_key', { value: [{ provider_id: 'qwen', label: '通义千问', ok: true, models: [], default_model: 'qwen-max', error: '' }] }));
    await p.waitForFunction(() => !document.getElementById('actbtn').disabled);
    assert.equal(await p.locator('#actstatus').textContent(), '识别成功:通义千问');
    await s.close();
  });
});

describe('preview bridge', () => {
  test('without a bridge and without demo: sample detection and activation', async () => {
    const s = await openPage(box.browser, { native: false });
    const p = s.page;
    await p.locator('#activate').waitFor({ state: 'visible' });
    await p.fill('#keyinput', 'anything');
    await p.press('#keyinput', 'Enter');
    await p.waitForFunction(() => !document.getElementById('actresult').classList.contains('hidden'));
    assert.equal(await p.locator('#actstatus').textContent(), '识别成功:DeepSeek');
    assert.deepEqual(await p.locator('#act-model option').allTextContents(), ['deepseek-chat', 'deepseek-reasoner']);
    assert.equal(await p.inputValue('#act-model'), 'deepseek-chat');
    await p.click('#actgo');
    await p.locator('#activate').waitFor({ state: 'hidden' });
    await p.locator('#sessions .sess-group').waitFor();
    assert.equal(await p.locator('#chip-text').innerText(), 'DeepSeek · deepseek-chat');
    assert.equal(await p.locator('#chip-text b').innerText(), 'deepseek-chat');
    assert.equal(await p.locator('#set-version').textContent(), 'v0.2.0');
    assert.equal(await p.locator('#sessions').innerText(), '还没有对话');
    await s.close();
  });

  const demos = [
    { query: '?demo=main', sessions: ['整理下载文件夹', '查今天的科技新闻'] },
    { query: '?demo=other', sessions: [] },
  ];
  for (const d of demos) {
    test(`demo ${d.query}: the chat at once`, async () => {
      const s = await openPage(box.browser, { native: false, query: d.query });
      const p = s.page;
      await p.locator('.hero').waitFor();
      await p.locator('#sessions > *').first().waitFor();
      assert.equal(await p.locator('#activate').isVisible(), false);
      assert.deepEqual(await p.locator('#sessions .sess .ttl').allInnerTexts(), d.sessions);
      await s.close();
    });
  }

  test('in the preview a sent message leaves the page busy, and stop does not change that', async () => {
    const s = await openPage(box.browser, { native: false, query: '?demo=main' });
    const p = s.page;
    await p.locator('.hero').waitFor();
    await p.fill('#input', '你好');
    await p.press('#input', 'Enter');
    await p.locator('.msg.user').waitFor();
    await p.click('#send');
    await p.waitForTimeout(100);
    assert.equal(await p.getAttribute('#send', 'title'), '停止');
    assert.equal(await p.evaluate(() => S.busy), true);
    await s.close();
  });
});
