// The viewer page's logic that needs no browser: what a viewer's typing turns
// into for the server and the relay, how a metadata record reads in the
// timeline, the terminal's font sizes and keys, how the list of streams reads,
// and the reconnect delays. Loaded by the pages as a plain script and by
// Node's tests.
(function (root) {
  'use strict';

  // The longest text of one keyboard message, in UTF-8 bytes: the server and
  // the relay drop a longer one whole. The same value as the protocol's
  // kMaxKeyboardTextBytes (src/internal/protocol/limits.h), held to it by a test.
  const MAX_INPUT_BYTES = 4096;

  // Control bytes the terminal sends, and the relay's names for them. Only
  // these keys pass the relay; anything else a viewer could press is dropped.
  const CONTROL_KEYS = {
    '\r': 'Enter', '\n': 'Enter', '\t': 'Tab', '\x7f': 'BSpace', '\b': 'BSpace',
    '\x03': 'C-c', '\x04': 'C-d', '\x1a': 'C-z', '\x01': 'C-a', '\x05': 'C-e', '\x0c': 'C-l',
  };
  const ARROWS = { A: 'Up', B: 'Down', C: 'Right', D: 'Left' };

  function utf8Length(s) {
    let n = 0;
    for (const ch of s) {
      const c = ch.codePointAt(0);
      n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return n;
  }

  // Splits text into pieces of at most MAX_INPUT_BYTES UTF-8 bytes, never
  // inside a character.
  function chunkText(text) {
    const chunks = [];
    let cur = '';
    let curBytes = 0;
    for (const ch of text) {
      const n = utf8Length(ch);
      if (curBytes + n > MAX_INPUT_BYTES) {
        chunks.push(cur);
        cur = '';
        curBytes = 0;
      }
      cur += ch;
      curBytes += n;
    }
    if (cur) chunks.push(cur);
    return chunks;
  }

  // Turns what the terminal reports as typed (xterm's onData string) into the
  // relay's steps: {type:'input', data} for text, {type:'special-key', key}
  // for the named keys.
  function keySteps(data) {
    const steps = [];
    let text = '';
    const flush = () => {
      for (const c of chunkText(text)) steps.push({ type: 'input', data: c });
      text = '';
    };
    const key = (k) => {
      flush();
      steps.push({ type: 'special-key', key: k });
    };
    let i = 0;
    while (i < data.length) {
      const ch = data[i];
      if (ch === '\x1b') {
        const next = data[i + 1];
        if ((next === '[' || next === 'O') && ARROWS[data[i + 2]]) {
          key(ARROWS[data[i + 2]]);
          i += 3;
          continue;
        }
        if (next === '[') {
          // Another control sequence (Delete, Home, bracketed paste marks...):
          // skip it up to its final byte; the relay has no name for it.
          let j = i + 2;
          while (j < data.length && !(data.charCodeAt(j) >= 0x40 && data.charCodeAt(j) <= 0x7e)) j++;
          i = j + 1;
          continue;
        }
        if (next === 'O' && i + 2 < data.length) {
          i += 3; // F1-F4 and keypad keys
          continue;
        }
        key('Escape');
        i += 1;
        continue;
      }
      if (ch === '\r' && data[i + 1] === '\n') {
        key('Enter');
        i += 2;
        continue;
      }
      if (CONTROL_KEYS[ch]) {
        key(CONTROL_KEYS[ch]);
        i += 1;
        continue;
      }
      if (data.charCodeAt(i) < 0x20) {
        i += 1; // a control key the relay does not allow
        continue;
      }
      text += ch;
      i += 1;
    }
    flush();
    return steps;
  }

  // Keyboard messages with the connection's proof of the join key
  // (joinProof in sha256.js over the nonce the server gave the connection):
  // one message seen by anyone else is worth nothing on another connection.
  function keyboardProofMessages(data, paneId, proof) {
    return keySteps(data).map((s) =>
      s.type === 'input'
        ? { type: 'input', data: s.data, paneId, proof }
        : { type: 'special-key', key: s.key, paneId, proof });
  }

  // Asks the server whether a proof is right before anything is typed with it.
  function pinCheck(proof) {
    return { type: 'pin', proof };
  }

  function clip(s, n) {
    s = String(s == null ? '' : s);
    return s.length > n ? s.slice(0, n - 1) + '…' : s;
  }

  function formatUsage(u) {
    if (!u || typeof u !== 'object') return '';
    const n = (k) => (typeof u[k] === 'number' ? u[k] : 0);
    const parts = [`${n('input_tokens')} in`, `${n('output_tokens')} out`];
    const cache = n('cache_read_input_tokens') + n('cache_creation_input_tokens');
    if (cache) parts.push(`${cache} cache`);
    return 'tokens: ' + parts.join(', ');
  }

  // The one line that says what a tool was asked to do.
  function toolSummary(name, input) {
    if (input == null) return '';
    if (typeof input !== 'object') return clip(input, 200);
    for (const k of ['command', 'file_path', 'path', 'pattern', 'url', 'query', 'description', 'prompt']) {
      if (typeof input[k] === 'string' && input[k]) return clip(input[k], 200);
    }
    return clip(JSON.stringify(input), 200);
  }

  function recordTime(r) {
    const t = typeof r.receivedAt === 'number' ? r.receivedAt : r.timestamp;
    if (typeof t !== 'number' || !isFinite(t) || t <= 0) return null;
    return t < 1e12 ? t * 1000 : t; // the hooks stamp seconds, the URL detector milliseconds
  }

  // How one metadata record reads in the timeline: {kind, title, detail,
  // usage, url, image, time}, or null for records that are not about the
  // agent's work. Never HTML: the page puts these in as text.
  function timelineEntry(r) {
    if (!r || typeof r !== 'object') return null;
    const e = { kind: r.subtype || 'metadata', title: '', detail: '', usage: formatUsage(r.usage), time: recordTime(r) };
    switch (r.subtype) {
      case 'prompt':
        e.title = 'Prompt';
        e.detail = clip(r.prompt, 2000);
        break;
      case 'session_start':
        e.title = 'Claude session ' + (r.source ? `(${r.source})` : 'started');
        e.detail = clip(r.sessionSummary || '', 300);
        break;
      case 'tool_use':
        e.title = 'Tool: ' + clip(r.toolName || '?', 80);
        e.detail = toolSummary(r.toolName, r.toolInput);
        break;
      case 'tool_use_end':
        e.title = 'Done: ' + clip(r.toolName || '?', 80);
        e.detail = typeof r.toolResponse === 'string' ? clip(r.toolResponse, 300) : '';
        break;
      case 'plan':
        e.title = 'Plan';
        e.detail = clip(r.planMarkdown, 4000);
        break;
      case 'assistant_response':
        e.title = 'Answer';
        e.detail = clip(r.text || '', 2000);
        break;
      case 'subagent_start':
        e.title = 'Subagent started: ' + clip(r.agentType || r.agentId || '?', 80);
        break;
      case 'subagent_stop':
        e.title = 'Subagent finished: ' + clip(r.agentType || r.agentId || '?', 80);
        break;
      case 'url_detected': {
        e.title = r.context === 'claude-login' ? 'Login link' : 'Link';
        const u = String(r.url || '');
        // Only web links become clickable; anything else stays text.
        if (/^https?:\/\//i.test(u)) e.url = u;
        e.detail = clip(u, 500);
        break;
      }
      case 'image_share':
        e.title = 'Image' + (r.caption ? ': ' + clip(r.caption, 200) : '');
        if (typeof r.imageData === 'string' && /^data:image\/(png|jpeg|gif|webp);base64,/.test(r.imageData))
          e.image = r.imageData;
        break;
      case 'stream_info':
        e.title = 'Project: ' + clip([r.owner, r.project].filter(Boolean).join('/'), 200);
        e.detail = clip(r.workspace || '', 300);
        break;
      case 'join_code_guessing':
        e.title = 'Wrong join codes: ' + (typeof r.wrongCodes === 'number' ? r.wrongCodes : '?') + ' tried';
        e.detail = 'Viewers keep guessing the join code; the broadcaster may give the stream a new one.';
        break;
      case 'capabilities':
        return null;
      default:
        if (r.type !== 'metadata' && !r.subtype) return null;
        e.title = clip(r.subtype || 'Event', 80);
    }
    return e;
  }

  // The end of a stream as a timeline entry.
  function endEntry(message, conclusion, time) {
    return {
      kind: 'end',
      title: 'Stream ended' + (conclusion ? ` (${clip(conclusion, 80)})` : ''),
      detail: clip(message || '', 2000),
      usage: '',
      time: time || null,
    };
  }

  // Reconnect delay after `attempt` failures in a row: doubling from 500 ms
  // to 10 s, with up to a fifth of jitter so many pages do not return at once.
  function backoffDelay(attempt, random) {
    const base = Math.min(10000, 500 * Math.pow(2, Math.max(0, attempt)));
    const r = typeof random === 'function' ? random() : Math.random();
    return Math.round(base * (1 - 0.2 * r));
  }

  // Whether a hello or a stream's info tells of an ended stream. "state" is
  // "live", "interrupted" (no broadcaster connected) or "ended"; a server
  // without it says "live": false for ended.
  function streamEnded(info) {
    return info.state ? info.state === 'ended' : info.live === false;
  }

  // --- the terminal's size on the page ---
  // Font sizes in CSS pixels. Left to itself the terminal fits the width it
  // has within AUTO_MIN..AUTO_MAX: never smaller, for it must stay readable
  // (the page scrolls it instead), nor larger. A viewer may choose any size
  // within MIN..MAX.
  const FONT = { MIN: 6, MAX: 32, AUTO_MIN: 12, AUTO_MAX: 16 };

  // The size a zoom mode gives: 'auto', 'width' (the terminal's columns just
  // fit the width; fitted is that size) or a size the viewer chose.
  function fontSize(mode, fitted) {
    const clamp = (n, lo, hi) => Math.min(hi, Math.max(lo, Math.floor(n)));
    const fits = typeof fitted === 'number' && isFinite(fitted) ? fitted : FONT.AUTO_MIN;
    if (mode === 'auto') return clamp(fits, FONT.AUTO_MIN, FONT.AUTO_MAX);
    if (mode === 'width') return clamp(fits, FONT.MIN, FONT.MAX);
    return typeof mode === 'number' && isFinite(mode) ? clamp(mode, FONT.MIN, FONT.MAX) : FONT.AUTO_MIN;
  }

  // The next size up (dir 1) or down (-1): a pixel at a time up to 16, then two.
  function zoomStep(size, dir) {
    const next = dir > 0 ? (size >= 16 ? size + 2 : size + 1) : (size > 16 ? size - 2 : size - 1);
    return Math.min(FONT.MAX, Math.max(FONT.MIN, next));
  }

  // A zoom mode as the page keeps it between visits, read back: anything else
  // is the automatic size.
  function zoomMode(saved) {
    if (saved === 'width') return 'width';
    const n = /^\d{1,2}$/.test(saved) ? Number(saved) : NaN;
    return n >= FONT.MIN && n <= FONT.MAX ? n : 'auto';
  }

  // What a key asks of the terminal's view, pressed outside the terminal and
  // the text fields and without Ctrl, Alt or Meta; null for any other.
  const SHORTCUTS = { '+': 'in', '=': 'in', '-': 'out', '0': 'auto', w: 'width', f: 'fullscreen' };
  function shortcut(key) {
    return Object.prototype.hasOwnProperty.call(SHORTCUTS, key) ? SHORTCUTS[key] : null;
  }

  // --- the list of streams ---
  // How long something has run: "45 s", "12 min", "2 h 05 min".
  function durationText(ms) {
    if (typeof ms !== 'number' || !isFinite(ms) || ms < 0) return '';
    const s = Math.floor(ms / 1000);
    if (s < 60) return `${s} s`;
    const min = Math.floor(s / 60);
    if (min < 60) return `${min} min`;
    return `${Math.floor(min / 60)} h ${String(min % 60).padStart(2, '0')} min`;
  }

  // Characters that would make the text read other than it is: controls and
  // the marks that reorder text (bidirectional overrides and isolates).
  const MISLEADING = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  function plain(s, n) {
    return clip(String(s == null ? '' : s).replace(MISLEADING, ''), n);
  }

  // What the list says of a stream (a row of /api/lives), at time now (ms):
  // {name, title, state, viewers, started (ms), duration, preview}. Text only:
  // the page puts it in as text.
  function listEntry(s, now) {
    s = s && typeof s === 'object' ? s : {};
    const state = ['live', 'interrupted', 'ended'].includes(s.state) ? s.state : s.live ? 'live' : 'ended';
    const started = typeof s.startedAt === 'number' && s.startedAt > 0 ? s.startedAt : null;
    const ended = typeof s.endedAt === 'number' && s.endedAt > 0 ? s.endedAt : null;
    const project = [plain(s.owner, 100), plain(s.project, 100)].filter(Boolean).join('/');
    return {
      name: project || plain(s.streamId, 100),
      title: plain(s.title, 200),
      state,
      viewers: typeof s.viewers === 'number' && s.viewers >= 0 ? s.viewers : 0,
      started,
      duration: started ? durationText((state === 'ended' && ended ? ended : now) - started) : '',
      preview: String(s.preview == null ? '' : s.preview).split('\n').slice(0, 8).map((l) => plain(l, 200)).join('\n'),
    };
  }

  const api = {
    keySteps, streamEnded, keyboardProofMessages, pinCheck, timelineEntry, endEntry, backoffDelay, chunkText,
    utf8Length, MAX_INPUT_BYTES, FONT, fontSize, zoomStep, zoomMode, shortcut, durationText, listEntry,
  };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.OrvaneViewer = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
