// The viewer page: one pane's terminal live over the viewer socket, the other
// panes as tabs, the timeline of the agent's work, the chat, and typing for
// viewers who know the PIN. Everything comes from the server that serves the
// page; nothing is loaded from elsewhere.
(function () {
  'use strict';
  const core = window.OrvaneViewer;
  const $ = (id) => document.getElementById(id);

  const streamId = decodeURIComponent(location.pathname.split('/').filter(Boolean).pop() || '');
  let paneId = new URLSearchParams(location.search).get('pane') || 'main';
  const wsBase = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host;
  const api = '/api/lives/' + encodeURIComponent(streamId);
  const joinKeyName = 'orvane-join-key-' + streamId;

  document.title = 'orvane live · ' + streamId;
  $('title').textContent = 'orvane live · ' + streamId;

  // --- terminal ---------------------------------------------------------
  const term = new window.Terminal({
    cols: 80,
    rows: 24,
    fontSize: core.FONT.AUTO_MIN,
    fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace',
    screenReaderMode: true,
    disableStdin: true,
    scrollback: 1000,
    theme: { background: '#000000', foreground: '#e6e6e6' },
  });
  term.open($('terminal'));
  const zoom = window.OrvaneZoom.attach(term, {
    box: $('terminal'),
    screen: $('screen'),
    zoomIn: $('zoom-in'),
    zoomOut: $('zoom-out'),
    size: $('zoom-size'),
    fitWidth: $('fit-width'),
    fullScreen: $('full-screen'),
  });

  // The terminal keeps the pane's size; the font makes it fit (viewer-zoom.js).
  function resizeTerminal(cols, rows) {
    if (!(cols > 0 && rows > 0)) return;
    if (cols !== term.cols || rows !== term.rows) {
      term.resize(cols, rows);
      zoom.refit();
    }
  }

  // --- header state -----------------------------------------------------
  function setState(text, cls) {
    const el = $('state');
    el.textContent = text;
    el.title = text; // a narrow header may cut it short
    el.className = 'state' + (cls ? ' ' + cls : '');
  }
  // A stream that has not ended is live while its broadcaster's relay is
  // connected, and interrupted (its last screen kept) while it is away.
  function showStreamState(state) {
    if (state === 'interrupted') setState('interrupted: the broadcaster is away', 'interrupted');
    else setState('live', 'live');
  }
  function setViewers(n) {
    if (typeof n !== 'number') return;
    $('viewers').textContent = n + (n === 1 ? ' viewer' : ' viewers');
  }

  // --- timeline ---------------------------------------------------------
  const seen = new Set();
  let timelineLoaded = false;
  let pendingRecords = [];
  let endShown = false;

  function timeText(ms) {
    if (!ms) return '';
    const d = new Date(ms);
    return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }

  // An element with a class and text; text is never read as HTML.
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function appendEntry(e) {
    const list = $('timeline');
    const stick = list.scrollTop + list.clientHeight >= list.scrollHeight - 20;
    const li = el('li', e.kind);
    li.appendChild(el('span', 'title', e.title));
    if (e.time) {
      const t = el('time', 'time', timeText(e.time));
      t.dateTime = new Date(e.time).toISOString();
      li.appendChild(t);
    }
    if (e.usage) li.appendChild(el('span', 'usage', e.usage));
    if (e.url) {
      const a = el('a', '', e.detail);
      a.href = e.url;
      a.rel = 'noopener noreferrer';
      a.target = '_blank';
      li.appendChild(el('p', 'detail')).appendChild(a);
    } else if (e.detail) {
      li.appendChild(el('p', 'detail', e.detail));
    }
    if (e.image) {
      const img = el('img');
      img.src = e.image;
      img.alt = e.title;
      li.appendChild(img);
    }
    list.appendChild(li);
    if (stick) list.scrollTop = list.scrollHeight;
  }

  function addRecord(r) {
    const key = JSON.stringify(r);
    if (seen.has(key)) return;
    seen.add(key);
    if (r && r.subtype === 'capabilities' && r.keyboard === false) {
      keyboard = false;
      setTyping();
    }
    const e = core.timelineEntry(r);
    if (e) appendEntry(e);
  }

  // Live records that arrive while the stored ones load wait for them, so
  // the timeline keeps the order of arrival.
  function liveRecord(r) {
    if (!timelineLoaded) pendingRecords.push(r);
    else addRecord(r);
  }

  // The timeline comes in pages; "next" names the last record of a page.
  async function loadTimeline() {
    timelineLoaded = false;
    try {
      let after = 0;
      for (let pages = 0; pages < 1000; pages++) {
        const res = await fetch(`${api}/timeline?after=${after}`, { cache: 'no-store' });
        if (!res.ok) break;
        const body = await res.json();
        for (const r of body.records || []) addRecord(r);
        if (!body.more || !(body.next > after)) break;
        after = body.next;
      }
    } catch (e) {
      // The socket's reconnect brings us back here.
    }
    timelineLoaded = true;
    const queued = pendingRecords;
    pendingRecords = [];
    for (const r of queued) addRecord(r);
  }

  // An ended stream is read only: no join code, no chat input.
  function showEnd(message, conclusion, endedAt) {
    ended = true;
    setState('ended', 'ended');
    $('pin-form').hidden = true;
    $('pin-warning').hidden = true;
    if (chat) chat.end();
    const box = $('end');
    box.hidden = false;
    box.textContent = 'The broadcast has ended' + (conclusion ? ` (${conclusion})` : '') + (message ? ': ' + message : '.');
    if (!endShown) {
      endShown = true;
      appendEntry(core.endEntry(message, conclusion, endedAt));
    }
    setTyping();
  }

  // --- tabs ---------------------------------------------------------------
  let panes = [];
  function renderTabs(list) {
    if (Array.isArray(list)) panes = list;
    const tabs = $('tabs');
    tabs.textContent = '';
    const ids = panes.map((p) => p.paneId).filter(Boolean);
    if (!ids.includes(paneId)) ids.unshift(paneId);
    ids.sort((a, b) => (a === 'main' ? -1 : b === 'main' ? 1 : a.localeCompare(b, undefined, { numeric: true })));
    for (const id of ids) {
      const b = el('button');
      b.type = 'button';
      b.setAttribute('role', 'tab');
      b.setAttribute('aria-selected', id === paneId ? 'true' : 'false');
      const p = panes.find((x) => x.paneId === id);
      b.textContent = id + (p && p.live === false ? ' (closed)' : '');
      b.addEventListener('click', () => switchPane(id));
      tabs.appendChild(b);
    }
  }

  function switchPane(id) {
    if (id === paneId) return;
    paneId = id;
    const url = new URL(location.href);
    if (id === 'main') url.searchParams.delete('pane');
    else url.searchParams.set('pane', id);
    history.replaceState(null, '', url);
    renderTabs();
    attempt = 0;
    connect();
  }

  // --- viewer socket --------------------------------------------------------
  let ws = null;
  let attempt = 0;
  let ended = false;
  let reconnectTimer = null;
  let everGreeted = false;

  function onText(m) {
    switch (m.type) {
      case 'hello':
        nonce = typeof m.nonce === 'string' ? m.nonce : '';
        proof = '';
        keyboard = m.keyboard !== false;
        renderTabs(m.panes);
        setViewers(m.viewers);
        // A code entered before (this page, another connection) is checked
        // again on this one.
        if (joinKey && keyboard && !ended) checkCode();
        setTyping();
        if (core.streamEnded(m)) {
          ended = true;
          loadInfo();
        } else {
          showStreamState(m.state);
        }
        break;
      case 'state':
        if (!ended) showStreamState(m.state);
        break;
      case 'screen':
        // The next binary frame draws the whole screen on a fresh terminal.
        resizeTerminal(m.columns, m.rows);
        term.write('\x1bc');
        break;
      case 'size':
        resizeTerminal(m.columns, m.rows);
        break;
      case 'panes':
        renderTabs(m.panes);
        break;
      case 'metadata':
        if (m.record) liveRecord(m.record);
        break;
      case 'end':
        showEnd(m.message, m.conclusion, Date.now());
        break;
      case 'viewers':
        setViewers(m.count);
        break;
      case 'pin':
        codeAnswer(m);
        break;
      default:
    }
  }

  function connect() {
    clearTimeout(reconnectTimer);
    if (ws) {
      const old = ws;
      ws = null;
      old.close();
    }
    const url = `${wsBase}/api/lives/view/ws?streamId=${encodeURIComponent(streamId)}&paneId=${encodeURIComponent(paneId)}`;
    const sock = new WebSocket(url);
    sock.binaryType = 'arraybuffer';
    ws = sock;
    let greeted = false;
    sock.onopen = () => {
      if (sock !== ws) return;
      loadTimeline();
    };
    sock.onmessage = (ev) => {
      if (sock !== ws) return;
      if (typeof ev.data === 'string') {
        let m;
        try {
          m = JSON.parse(ev.data);
        } catch (e) {
          return;
        }
        if (m.type === 'hello') {
          greeted = true;
          everGreeted = true;
          attempt = 0;
        }
        onText(m);
      } else {
        term.write(new Uint8Array(ev.data));
      }
    };
    sock.onclose = () => {
      if (sock !== ws) return;
      ws = null;
      if (ended) return;
      if (!greeted) {
        // Refused: an unknown or ended stream, or no server at all.
        loadInfo().then((known) => {
          if (!ended) retry(everGreeted ? 'reconnecting…' : known ? 'connecting…' : 'waiting for the stream…');
        });
        return;
      }
      retry('reconnecting…');
    };
  }

  function retry(label) {
    setState(label, '');
    setTyping();
    reconnectTimer = setTimeout(connect, core.backoffDelay(attempt++));
  }

  // The stream's stored state: the end message of an ended stream and, when
  // the socket gave no screen, its last screen as text. Resolves to whether
  // the server knows the stream.
  async function loadInfo() {
    try {
      const res = await fetch(api, { cache: 'no-store' });
      if (!res.ok) return false;
      const info = await res.json();
      if (typeof info.viewers === 'number') setViewers(info.viewers);
      if (Array.isArray(info.panes)) renderTabs(info.panes);
      if (core.streamEnded(info)) {
        showEnd(info.message, info.conclusion, info.endedAt);
        if (!ws) {
          await loadTimeline();
          await loadScreenText();
        }
      }
      return true;
    } catch (e) {
      return false;
    }
  }

  async function loadScreenText() {
    try {
      const res = await fetch(`${api}/screen?paneId=${encodeURIComponent(paneId)}`, { cache: 'no-store' });
      if (!res.ok) return;
      const s = await res.json();
      resizeTerminal(s.columns, s.rows);
      term.write('\x1bc' + String(s.text || '').split('\n').join('\r\n'));
    } catch (e) {
      // Nothing more to show.
    }
  }

  // --- typing with the join code ----------------------------------------------
  // The page keeps the stream's join key (derived from the code, bound to
  // this stream), never the code itself, and proves it on each connection
  // with an HMAC over the nonce the server gave it: a message seen by anyone
  // else is worth nothing on another connection.
  const crypto = window.OrvaneCrypto;
  let joinKey = '';
  let nonce = '';
  let proof = '';
  let keyboard = true;
  let codeState = 'none'; // none | checking | ok | refused
  let codeError = '';
  try {
    joinKey = sessionStorage.getItem(joinKeyName) || '';
  } catch (e) {
    joinKey = '';
  }

  function currentProof() {
    if (!proof && joinKey && nonce) proof = crypto.joinProof(joinKey, nonce);
    return proof;
  }

  function send(msg) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
  }

  function checkCode() {
    if (!currentProof()) return;
    codeState = 'checking';
    send(core.pinCheck(currentProof()));
  }

  function forgetKey() {
    joinKey = '';
    proof = '';
    try {
      sessionStorage.removeItem(joinKeyName);
    } catch (e) {
      // Private mode: nothing was kept.
    }
  }

  function codeAnswer(m) {
    if (m.ok) {
      codeState = 'ok';
    } else {
      codeState = 'refused';
      codeError = String(m.error || 'refused');
      // A wrong code is not kept: typing stays off until the right one.
      if (codeError === 'wrong join code' || codeError === 'this broadcast takes no typing') forgetKey();
    }
    setTyping();
  }

  function setTyping() {
    const on = !!joinKey && codeState === 'ok' && keyboard && !ended;
    term.options.disableStdin = !on;
    const st = $('pin-state');
    st.className = 'pin-state' + (on ? ' on' : codeState === 'refused' ? ' refused' : '');
    if (ended) st.textContent = 'the broadcast has ended';
    else if (!keyboard) st.textContent = 'this broadcast takes no typing from viewers';
    else if (on) st.textContent = 'typing goes to the terminal';
    else if (codeState === 'checking') st.textContent = 'checking the join code…';
    else if (codeState === 'refused') st.textContent = codeError;
    else st.textContent = 'read-only: enter the join code to type';
    // A code cannot be entered where no typing is taken.
    for (const field of $('pin-form').querySelectorAll('label, input, button')) field.hidden = ended || !keyboard;
  }

  // Six digits resist no one who can read the page's traffic: say so where
  // it travels in the clear to another machine.
  function loopbackHost(h) {
    return h === 'localhost' || h === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(h);
  }
  if (location.protocol === 'http:' && !loopbackHost(location.hostname)) $('pin-warning').hidden = false;

  // Keys pressed in the terminal while they go nowhere: say so, where the
  // join code is asked for, rather than let them vanish.
  $('terminal').addEventListener('keydown', (ev) => {
    if (ended || !keyboard || (joinKey && codeState === 'ok') || ev.ctrlKey || ev.metaKey) return;
    if (ev.key.length !== 1 && ev.key !== 'Enter' && ev.key !== 'Backspace') return;
    const st = $('pin-state');
    st.textContent = codeState === 'refused' ? `${codeError}: your keys are not sent` :
      'read-only: your keys are not sent; enter the join code to type';
    st.className = 'pin-state refused';
  });

  $('pin-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const pin = $('pin').value.trim();
    $('pin').value = '';
    forgetKey();
    codeState = 'none';
    if (pin) {
      joinKey = crypto.joinKey(pin, streamId);
      try {
        sessionStorage.setItem(joinKeyName, joinKey);
      } catch (e) {
        // Private mode: the key lasts as long as the page.
      }
      checkCode();
    }
    setTyping();
    if (joinKey) term.focus();
  });

  term.onData((data) => {
    if (!joinKey || codeState !== 'ok' || ended || !currentProof()) return;
    for (const msg of core.keyboardProofMessages(data, paneId, currentProof())) send(msg);
  });

  // --- chat -------------------------------------------------------------------
  const chat = streamId ? window.OrvaneChat.start({ streamId, wsBase, onViewers: setViewers }) : null;

  // --- start ------------------------------------------------------------------
  renderTabs([]);
  setTyping();
  if (!streamId) setState('no stream named in the address', '');
  else connect();
})();
