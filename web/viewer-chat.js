// The stream's chat on the viewer page: read by anyone from the start (the
// connection watches the room: its recent lines, then each new one, with the
// time the server gave it), written once the viewer joins with a name. An
// ended stream's chat is read only.
(function (root) {
  'use strict';
  const core = root.OrvaneViewer;
  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function clock(ms) {
    return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  // opts: streamId, wsBase, onViewers(count).
  function start(opts) {
    let sock = null;
    let attempt = 0;
    let name = '';
    let ended = false;
    let retryTimer = null;

    function say(text) {
      $('chat-state').textContent = text;
    }

    function addLine(m) {
      const list = $('chat-lines');
      const stick = list.scrollTop + list.clientHeight >= list.scrollHeight - 20;
      const li = el('li');
      const at = typeof m.timestamp === 'number' && m.timestamp > 0 ? m.timestamp : null;
      if (at) {
        const t = el('time', 'when', clock(at));
        t.dateTime = new Date(at).toISOString();
        t.title = new Date(at).toLocaleString();
        li.appendChild(t);
      }
      li.append(el('span', 'who', String(m.username || '?')), el('span', 'said', String(m.text || '')));
      list.appendChild(li);
      if (stick) list.scrollTop = list.scrollHeight;
    }

    function showForms() {
      $('chat-join').hidden = ended || !!name;
      $('chat-send').hidden = ended || !name;
    }

    function send(m) {
      if (sock && sock.readyState === WebSocket.OPEN) sock.send(JSON.stringify(m));
    }

    function connect() {
      clearTimeout(retryTimer);
      const ws = new WebSocket(opts.wsBase + '/api/lives/chat/ws');
      sock = ws;
      ws.onopen = () => {
        // The room sends its recent lines again to every newcomer.
        $('chat-lines').textContent = '';
        say('');
        ws.send(JSON.stringify({ type: 'watch', streamId: opts.streamId }));
        if (name) ws.send(JSON.stringify({ type: 'join', username: name, streamId: opts.streamId }));
      };
      ws.onmessage = (ev) => {
        if (ws !== sock || typeof ev.data !== 'string') return;
        let m;
        try {
          m = JSON.parse(ev.data);
        } catch (e) {
          return;
        }
        if (!m || typeof m !== 'object' || (m.streamId && m.streamId !== opts.streamId)) return;
        if (m.type === 'chat' || m.type === 'viewers') attempt = 0; // in the room
        if (m.type === 'chat') addLine(m);
        else if (m.type === 'viewers') opts.onViewers(m.count);
        else if (m.type === 'error' && m.message === 'unknown stream') {
          // Not started yet: its room opens with it.
          say('the chat opens when the stream starts');
          ws.close();
        } else if (m.type === 'error') say(String(m.message || 'refused'));
      };
      ws.onclose = () => {
        if (ws !== sock) return;
        sock = null;
        if (!$('chat-state').textContent) say('the chat is reconnecting…');
        retryTimer = setTimeout(connect, core.backoffDelay(attempt++));
      };
    }

    $('chat-join').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const n = $('chat-name').value.trim();
      if (!n || ended) return;
      name = n;
      send({ type: 'join', username: name, streamId: opts.streamId });
      $('chat-send').querySelector('input').placeholder = `say something, as ${name}`;
      showForms();
      $('chat-text').focus();
    });

    $('chat-send').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const text = $('chat-text').value;
      if (!text.trim() || !sock || sock.readyState !== WebSocket.OPEN) return;
      send({ type: 'chat', text });
      $('chat-text').value = '';
      say('');
    });

    showForms();
    connect();
    return {
      // The broadcast has ended: its chat is read, no longer written.
      end() {
        ended = true;
        showForms();
      },
    };
  }

  root.OrvaneChat = { start };
})(typeof globalThis !== 'undefined' ? globalThis : this);
