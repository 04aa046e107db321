// What the browser tests share: a private sandbox (HOME, ORVANE_HOME,
// TMUX_TMPDIR, CLAUDE_CONFIG_DIR under a fresh directory), processes that are
// all ended when the test ends, the control socket, tmux, and Debian's
// Chromium through playwright-core.
'use strict';
const assert = require('node:assert');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const SOURCE_DIR = process.env.ORVANE_SOURCE_DIR || path.join(__dirname, '../..');
const BINARY_DIR = process.env.ORVANE_BINARY_DIR || path.join(SOURCE_DIR, 'build');
const ORVANE = process.env.ORVANE_TEST_BIN || path.join(BINARY_DIR, 'orvane');
const CHROMIUM = process.env.ORVANE_CHROMIUM || '/usr/lib/chromium/chromium';
const { chromium } = require(path.join(SOURCE_DIR, 'tests/peers/node_modules/playwright-core'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn (sync or async) every 50 ms until it returns a truthy value;
// fails with what() after timeoutMs.
async function waitFor(fn, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) assert.fail(`timed out waiting for ${typeof what === 'function' ? await what() : what} (last: ${last})`);
    await sleep(50);
  }
}

// PATH without any directory that holds a `claude`, so the panes run bash.
function pathWithoutClaude() {
  return (process.env.PATH || '')
    .split(':')
    .filter((d) => d && !fs.existsSync(path.join(d, 'claude')))
    .join(':');
}

class Sandbox {
  constructor() {
    this.root = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'orvane-web-'));
    this.home = path.join(this.root, 'home');
    this.work = path.join(this.root, 'work');
    this.tmuxDir = path.join(this.root, 'tmux');
    for (const d of [this.home, this.work, this.tmuxDir]) fs.mkdirSync(d, { recursive: true });
    this.children = [];
    this.browser = null;
    const env = { ...process.env };
    for (const k of ['TMUX', 'TMUX_PANE', 'DEDEZUDU_SERVER', 'TOLVERN_SERVER', 'ORVANE_DEBUG', 'ORVANE_KEYBOARD_PIN',
      'STREAM_ID', 'ORVANE_STREAM_ID', 'TERM_PROGRAM', 'DEDEZUDU_PROJECT', 'DEDEZUDU_JOB_MODE', 'DEDEZUDU_AUTO_GIT',
      'ORVANE_EXTRA_PLUGINS', 'ORVANE_INITIAL_PROMPT_FILE', 'ORVANE_APPEND_SYSTEM_PROMPT', 'OTEL_EXPORTER_OTLP_ENDPOINT',
      'OTEL_EXPORTER_OTLP_TRACES_ENDPOINT']) delete env[k];
    Object.assign(env, {
      HOME: this.home,
      ORVANE_HOME: this.home,
      TMUX_TMPDIR: this.tmuxDir,
      CLAUDE_CONFIG_DIR: path.join(this.home, '.claude'),
      TERM: 'xterm-256color',
      PATH: pathWithoutClaude(),
    });
    // A sanitizer build's programs write their reports here, where close()
    // finds them and fails the test (their stderr is read by nobody).
    this.reports = path.join(this.root, 'sanitizer-reports');
    fs.mkdirSync(this.reports);
    for (const [name, file] of [['ASAN_OPTIONS', 'asan'], ['UBSAN_OPTIONS', 'ubsan'], ['TSAN_OPTIONS', 'tsan']]) {
      env[name] = [env[name], `log_path=${path.join(this.reports, file)}`].filter(Boolean).join(':');
    }
    this.env = env;
  }

  get controlSocket() {
    return path.join(this.home, '.orvane', 'control.sock');
  }

  // Starts a process that the sandbox ends (with its process group) on close.
  spawn(cmd, args, opts = {}) {
    const child = spawn(cmd, args, {
      cwd: opts.cwd || this.work,
      env: { ...this.env, ...(opts.env || {}) },
      stdio: ['pipe', 'pipe', 'pipe'],
      detached: true,
    });
    child.output = '';
    child.stdout.on('data', (d) => { child.output += d; });
    child.stderr.on('data', (d) => { child.output += d; });
    child.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
    this.children.push(child);
    return child;
  }

  // `orvane serve` on a free loopback port with its data in the sandbox;
  // resolves to its host:port.
  async startServer() {
    const server = this.spawn(ORVANE, ['serve', '--listen', '127.0.0.1:0', '--data', path.join(this.root, 'data')]);
    const address = await waitFor(() => {
      const m = /orvane serve: listening on http:\/\/(\S+)/.exec(server.output);
      return m && m[1];
    }, 15000, () => `orvane serve to listen: ${server.output}`);
    this.server = server;
    return address;
  }

  // The orchestrator on a pseudo-terminal of its own (util-linux script),
  // the way an owner runs it; command is a shell command line.
  runOnTerminal(command, extraEnv = {}) {
    return this.spawn('script', ['-qfec', `stty cols 160 rows 45; ${command}`, '/dev/null'], { env: extraEnv });
  }

  // The processes that run with this sandbox's home, whose argv matches
  // (when given).
  processes(match = () => true) {
    const found = [];
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
      try {
        if (!fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${this.home}`)) continue;
        if (match(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0'))) found.push(Number(pid));
      } catch (e) {
        // Gone meanwhile.
      }
    }
    return found;
  }

  tmux(args) {
    return execFileSync('tmux', args, { env: this.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  }

  capture(target) {
    try {
      return this.tmux(['capture-pane', '-p', '-J', '-t', target]);
    } catch (e) {
      return '';
    }
  }

  request(method, urlPath, body) {
    return new Promise((resolve, reject) => {
      const req = http.request(
        { socketPath: this.controlSocket, method, path: urlPath, headers: body ? { 'Content-Type': 'application/json' } : {} },
        (res) => {
          let data = '';
          res.on('data', (d) => { data += d; });
          res.on('end', () => resolve({ status: res.statusCode, body: data }));
        });
      req.on('error', reject);
      req.setTimeout(5000, () => req.destroy(new Error('control request timed out')));
      if (body) req.write(body);
      req.end();
    });
  }

  async status() {
    const r = await this.request('GET', '/status');
    return JSON.parse(r.body);
  }

  // Asks the orchestrator for a broadcast and waits until it is live; the
  // status then names the stream, its viewer link and its PIN.
  async startBroadcast() {
    await waitFor(() => fs.existsSync(this.controlSocket), 20000, 'the control socket');
    const r = await this.request('POST', '/start-stream', '{"promptSharing":true,"shareProjectInfo":true}');
    assert.strictEqual(r.status, 200, r.body);
    let last;
    return waitFor(async () => {
      last = await this.status();
      return last.phase === 'live' && last.url && last.streamId ? last : null;
    }, 30000, () => `a live broadcast (status ${JSON.stringify(last)})`);
  }

  // Our server, the orchestrator pointed at it, and a live broadcast whose
  // main pane's shell is ready.
  async liveBroadcast() {
    const address = await this.startServer();
    const orvane = this.runOnTerminal(`exec ${ORVANE}`, { DEDEZUDU_SERVER: address });
    const st = await this.startBroadcast().catch((e) => assert.fail(`${e.message}\n${orvane.output}`));
    const pane = `orvane-${st.streamId}:main`;
    await this.shellReady(pane);
    // Output before the relay reaches the server never reaches a viewer.
    await waitFor(async () => {
      const info = await (await fetch(`http://${address}/api/lives/${st.streamId}`)).json();
      return (info.panes || []).some((p) => p.paneId === 'main' && p.live);
    }, 20000, 'the relay\'s connection to the server');
    return { address, st, pane };
  }

  // Until the pane's shell shows its prompt ($ or, for root, #).
  shellReady(pane) {
    return waitFor(() => /[$#] *$/m.test(this.capture(pane)), 15000, () => `the pane's shell prompt: ${this.capture(pane)}`);
  }

  async launchBrowser() {
    this.browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
    return this.browser;
  }

  // Ends the browser, every process started here (whole process groups: the
  // orchestrator's tmux panes included) and the private tmux server, then
  // removes the directory.
  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    for (const c of this.children.slice().reverse()) {
      if (c.exitCode !== null || c.signalCode !== null) continue;
      try { process.kill(-c.pid, 'SIGTERM'); } catch (e) { /* gone */ }
      const done = await Promise.race([c.exited.then(() => true), sleep(5000).then(() => false)]);
      if (!done) try { process.kill(-c.pid, 'SIGKILL'); } catch (e) { /* gone */ }
    }
    try { this.tmux(['kill-server']); } catch (e) { /* none running */ }
    // Anything still running with this sandbox's home (a relay or ttyd that
    // left its group) goes too.
    for (const pid of this.processes()) try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ }
    const reports = fs.readdirSync(this.reports).map((f) => `${f}:\n${fs.readFileSync(path.join(this.reports, f), 'utf8')}`);
    fs.rmSync(this.root, { recursive: true, force: true });
    if (reports.length) throw new Error(`a process wrote a sanitizer report:\n${reports.join('\n')}`);
  }
}

// The text of the page's terminal as the screen reader sees it.
function terminalText(page) {
  return page.evaluate(() => {
    const rows = document.querySelector('.xterm-accessibility-tree') || document.querySelector('.xterm-rows');
    return rows ? rows.innerText.replace(/\u00a0/g, ' ') : '';
  });
}

module.exports = { Sandbox, waitFor, sleep, terminalText, SOURCE_DIR, BINARY_DIR, ORVANE };
