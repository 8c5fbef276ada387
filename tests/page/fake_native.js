// A stand-in for the program's page bridge, injected before the page's own script.
// It answers like the real one: replies arrive in a later task, rejections are plain texts,
// events reach listeners as {event, payload}. Tests script it through window.__fake.
(function () {
  'use strict';
  const cfg = window.__fakeConfig || {};
  // The page's own copy of the program's mode list (a unit test holds the two together), read
  // when asked for: the page's script defines it after this one ran.
  const modes = () => PREVIEW_MODES;
  const ACTIVE = { activated: true, model: 'deepseek-chat', provider_id: 'deepseek', provider_label: 'DeepSeek', version: '0.4.0' };
  let nextSession = 1000;
  // The provider setup outlives a reload, as the program's config file does.
  const STORE = '__fake_state';
  const stored = () => { try { return JSON.parse(sessionStorage.getItem(STORE)); } catch (e) { return null; } };
  const store = (st) => { try { sessionStorage.setItem(STORE, JSON.stringify(st)); } catch (e) { /* no storage */ } return st; };
  // Each scripted answer: {value} | {reject: text} | {hold: true} | {fn: (args) => value}, with an optional
  // delay in ms; {seq: [answer, ...]} answers successive calls in turn (the last one repeats).
  const defaults = {
    access_modes: { fn: modes },
    get_state: { fn: () => stored() || ACTIVE },
    session_new: { fn: () => 's' + nextSession++ },
    session_load: { fn: (a) => ({ id: a.id, msgs: [] }) },
    sessions_list: { value: [] },
    sessions_search: { value: [] },
    session_delete: { value: null },
    send_message: { value: null },
    stop_task: { value: null },
    resolve_confirm: { value: null },
    open_target: { value: null },
    check_update: { value: { current: '0.4.0', update: false } },
    download_update: { value: '已下载到 ~/Downloads/pivora.dmg' },
    detect_key: { value: [] },
    activate: { fn: (a) => store(Object.assign({}, ACTIVE, { model: a.model, provider_id: a.providerId })) },
    set_model: { fn: (a) => store(Object.assign({}, stored() || ACTIVE, { model: a.model })) },
    deactivate: { fn: () => store({ activated: false, version: '0.4.0' }) },
    list_models: { value: ['deepseek-chat', 'deepseek-reasoner'] },
    skills_list: { value: [] },
    skills_search: { value: [] },
    skill_set_enabled: { value: null },
    skill_remove: { value: null },
    skill_install_git: { value: '已安装 1 个技能' },
    mcp_list: { value: { config_error: null, config_path: '~/.pivora/mcp.json', servers: [] } },
    mcp_save: { value: { config_error: null, config_path: '~/.pivora/mcp.json', servers: [] } },
    mcp_remove: { value: { config_error: null, config_path: '~/.pivora/mcp.json', servers: [] } },
    mcp_test: { fn: (a) => ({ error: '', name: a.name, ok: true, tool_count: 0, tools: [] }) },
  };
  const replies = Object.assign({}, defaults, cfg.replies || {});
  const calls = [];
  const log = [];
  const held = [];
  const listeners = [];

  function settle(answer, args, resolve, reject) {
    const run = () => {
      if (answer.reject !== undefined) return reject(answer.reject);
      if (answer.hold) return held.push({ cmd: args.cmd, args: args.args, resolve, reject });
      let v;
      try { v = answer.fn ? answer.fn(args.args || {}) : answer.value; } catch (e) { return reject(String(e)); }
      resolve(v === undefined ? null : JSON.parse(JSON.stringify(v)));
    };
    setTimeout(run, answer.delay || 0);
  }

  function pick(cmd) {
    const answer = replies[cmd];
    if (!answer) return { reject: '未知命令: ' + cmd };
    if (Array.isArray(answer.seq)) return answer.seq.length > 1 ? answer.seq.shift() : answer.seq[0];
    return answer;
  }

  function invoke(cmd, args) {
    const call = { cmd: String(cmd), args: args, withArgs: arguments.length > 1 };
    calls.push(call);
    log.push(call.cmd);
    return new Promise((resolve, reject) => settle(pick(call.cmd), call, resolve, reject));
  }

  function listen(channel, cb) {
    log.push('listen:' + channel);
    listeners.push({ channel: String(channel), cb });
    return Promise.resolve(() => {});
  }

  function deliver(channel, record) {
    for (const l of listeners) if (l.channel === channel) l.cb(record);
  }

  window.__fake = {
    calls, log, replies,
    names: () => calls.map((c) => c.cmd),
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    set(cmd, answer) { replies[cmd] = answer; },
    // One event as the program sends it; asText sends the payload as its JSON text.
    emit(payload, asText) { deliver('pv', { event: 'pv', payload: asText ? JSON.stringify(payload) : payload }); },
    // Several events in one go, as one delivered batch.
    emitAll(list) { for (const p of list) deliver('pv', { event: 'pv', payload: p }); },
    emitRecord(record) { deliver('pv', record); },
    heldCount: (cmd) => held.filter((h) => h.cmd === cmd).length,
    release(cmd, answer) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error('no held call of ' + cmd);
      const h = held.splice(i, 1)[0];
      if (answer && answer.reject !== undefined) h.reject(answer.reject); else h.resolve(answer ? answer.value : null);
    },
  };
  window.__NATIVE__ = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
  });
})();
