// The page bridge over the commands' test host: calls go out as POST /call, events come in on
// one server-sent-event stream, opened at once so that nothing sent before the page listens is lost.
(function () {
  'use strict';
  const listeners = [];
  const source = new EventSource('/events');
  source.onmessage = (m) => {
    let ev;
    try { ev = JSON.parse(m.data); } catch (e) { return; }
    for (const l of listeners) if (l.channel === ev.channel) l.cb({ event: ev.channel, payload: ev.payload });
  };
  async function invoke(cmd, args) {
    const res = await fetch('/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }),
    });
    const body = await res.json();
    if (body.ok) return body.value;
    throw body.error;
  }
  function listen(channel, cb) {
    listeners.push({ channel: String(channel), cb });
    return invoke('plugin:event|listen', { event: String(channel) }).then(() => () => {});
  }
  window.__NATIVE__ = Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) });
})();
