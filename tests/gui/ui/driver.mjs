// Drives the program's page in its own window (WebKitGTK under the X server of the tests):
// scripts run in the page through the page host's loopback driver (a line of JSON each way), while clicks, keys and
// screenshots go through the X server as a user's would (xdotool, ImageMagick's import).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
export const PAGE_HOST = process.env.PIVORA_GUI_PAGE_HOST || path.join(ROOT, 'build/tests/pivora-gui-page-host');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function x(...args) {
  return execFileSync(args[0], args.slice(1), { encoding: 'utf8', timeout: 20000, stdio: ['ignore', 'pipe', 'pipe'] }).trim();
}

// Puts text on the clipboard (xclip stays behind to serve it, so nothing waits for its output).
export function setClipboard(text) {
  execFileSync('xclip', ['-selection', 'clipboard', '-i'], { input: text, stdio: ['pipe', 'ignore', 'ignore'], timeout: 20000 });
}

// Why the window tests cannot run here, or false.
export function cannotRun() {
  if (!process.env.DISPLAY) return 'no X display';
  if (!fs.existsSync(PAGE_HOST)) return 'the page host is not built (' + PAGE_HOST + ')';
  try { x('xdpyinfo'); } catch (e) { return 'the X display does not answer'; }
  return false;
}

export async function until(what, check, timeout) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// Starts the page host with env in a folder of its own; resolves once the driver answers and the
// window is mapped.
export async function openWindow(env, { shots } = {}) {
  const dir = fs.mkdtempSync(path.join(env.HOME || '/tmp', '.window-'));
  const portFile = path.join(dir, 'port');
  const log = fs.openSync(path.join(dir, 'host.log'), 'w');
  const child = spawn(PAGE_HOST, [], {
    env: Object.assign({}, env, { PIVORA_GUI_DRIVER_FILE: portFile, WEBKIT_DISABLE_COMPOSITING_MODE: '1' }),
    stdio: ['ignore', log, log],
    detached: true,
  });
  let exited = null;
  child.on('exit', (code, signal) => { exited = code === null ? signal : code; });
  const port = await until('the driver', () => {
    if (exited !== null) throw new Error('the page host ended with ' + exited + ':\n' + fs.readFileSync(path.join(dir, 'host.log'), 'utf8'));
    return fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim();
  }, 60000);
  const win = await until('the window', () => {
    try { return x('xdotool', 'search', '--onlyvisible', '--pid', String(child.pid), '--name', '^皮沃$').split('\n')[0]; } catch (e) { return ''; }
  }, 60000);

  // Runs fn(arg) in the page and gives its (JSON) result; fn may be async. One connection per
  // call, so a call held up by a dialog holds up no other.
  function evaluate(fn, arg) {
    const body = 'return await (' + fn.toString() + ')(' + (arg === undefined ? '' : JSON.stringify(arg)) + ');';
    return ask({ body });
  }
  function ask(request) {
    return new Promise((resolve, reject) => {
      const sock = net.connect(Number(port), '127.0.0.1');
      let got = '';
      sock.setEncoding('utf8');
      sock.on('connect', () => sock.write(JSON.stringify(request) + '\n'));
      sock.on('data', (d) => {
        got += d;
        const nl = got.indexOf('\n');
        if (nl < 0) return;
        sock.destroy();
        const env = JSON.parse(got.slice(0, nl));
        if (env.ok) resolve(env.value); else reject(new Error('in the page: ' + env.error));
      });
      sock.on('error', reject);
      sock.on('close', () => reject(new Error('the driver closed the connection')));
    });
  }
  // Until fn(arg) gives a true value; an error in the page (a page still loading) counts as not yet.
  async function waitFor(fn, arg, timeout = 30000) {
    let last = '';
    try {
      return await until(String(fn), () => evaluate(fn, arg).then((v) => { last = ''; return v; }, (e) => { last = e.message; return false; }), timeout);
    } catch (e) {
      throw new Error(e.message + (last ? ' (last: ' + last + ')' : ''));
    }
  }
  // The centre of the first element matching selector, in window coordinates.
  async function centre(selector) {
    const r = await waitFor((s) => {
      const e = document.querySelector(s);
      if (!e) return null;
      const b = e.getBoundingClientRect();
      return b.width > 0 && b.height > 0 ? { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) } : null;
    }, selector);
    return r;
  }
  // [x, y, width, height] of the first element matching selector, in window coordinates.
  const rectOf = (selector) => evaluate((s) => { const b = document.querySelector(s).getBoundingClientRect(); return [b.x, b.y, b.width, b.height].map(Math.round); }, selector);
  function focus(id = win) {
    x('xdotool', 'windowfocus', '--sync', id);
  }
  return {
    win, pid: child.pid, dir, evaluate, waitFor, focus,
    async click(selector) {
      const c = await centre(selector);
      focus();
      x('xdotool', 'mousemove', '--window', win, String(c.x), String(c.y), 'click', '1');
    },
    async hover(selector) {
      const c = await centre(selector);
      x('xdotool', 'mousemove', '--window', win, String(c.x), String(c.y));
    },
    async rightClick(selector) {
      const c = await centre(selector);
      focus();
      x('xdotool', 'mousemove', '--window', win, String(c.x), String(c.y), 'click', '3');
    },
    // The context menus the window has shown so far, each as its item labels.
    menus: () => ask({ menus: true }),
    key(...keys) { x('xdotool', 'key', '--delay', '30', ...keys); },
    // How many script dialogs of the web view the page has opened so far.
    dialogs: () => ask({ dialogs: true }),
    type(text) { x('xdotool', 'type', '--delay', '20', text); },
    // Types into the page's focused field and waits until the field holds the text: keys still
    // on their way to the page would land in whatever a click right after focuses.
    async typeInField(text) {
      x('xdotool', 'type', '--delay', '20', text);
      await waitFor((t) => !!document.activeElement && typeof document.activeElement.value === 'string' &&
        document.activeElement.value.endsWith(t), text);
    },
    // Another visible window of the program whose title matches name (a file chooser).
    async otherWindow(name) {
      return until('the window ' + name, () => {
        try { return x('xdotool', 'search', '--onlyvisible', '--pid', String(child.pid), '--name', name).split('\n').find((w) => w && w !== win); } catch (e) { return ''; }
      }, 20000);
    },
    isVisible(id) {
      try { return x('xwininfo', '-id', id).includes('IsViewable'); } catch (e) { return false; }
    },
    // The mean brightness (0 black to 1 white) of one element as the window shows it.
    async brightness(selector) {
      const r = await rectOf(selector);
      const file = path.join(dir, 'element.png');
      x('import', '-window', win, '-crop', `${r[2]}x${r[3]}+${r[0]}+${r[1]}`, file);
      return Number(x('convert', file, '-colorspace', 'Gray', '-format', '%[fx:mean]', 'info:'));
    },
    // A screenshot of the window, or of one element of the page, kept for review.
    async shot(name, selector) {
      if (!shots) return;
      fs.mkdirSync(shots, { recursive: true });
      const args = ['import', '-window', win];
      if (selector) {
        const r = await rectOf(selector);
        args.push('-crop', `${r[2]}x${r[3]}+${r[0]}+${r[1]}`);
      }
      args.push(path.join(shots, name + '.png'));
      x(...args);
    },
    log: () => fs.readFileSync(path.join(dir, 'host.log'), 'utf8'),
    alive: () => exited === null,
    async close() {
      if (exited !== null) process.stderr.write('the page host ended with ' + exited + ':\n' + fs.readFileSync(path.join(dir, 'host.log'), 'utf8'));
      if (exited === null) {
        try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* gone */ }
        await until('the page host to end', () => exited !== null, 10000).catch(() => {});
      }
      fs.closeSync(log);
    },
  };
}
