// The list of streams on this server, live ones first: for each its project
// and title, state, viewers, start and duration, and a few lines of its
// screen as text. It asks the server again every few seconds while the page
// is visible, so it follows the streams without a reload.
(function () {
  'use strict';
  const core = window.OrvaneViewer;
  const REFRESH_MS = 3000;
  const list = document.getElementById('streams');
  const empty = document.getElementById('empty');

  // An element with a class and text; text is never read as HTML.
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function row(s, now) {
    const e = core.listEntry(s, now);
    const li = el('li', 'stream ' + e.state);
    li.dataset.stream = String(s.streamId || '');
    const head = li.appendChild(el('div', 'head'));
    const a = head.appendChild(el('a', 'name', e.name));
    a.href = '/lives/' + encodeURIComponent(String(s.streamId || ''));
    a.title = String(s.streamId || '');
    head.appendChild(el('span', 'state ' + e.state, e.state));
    if (e.title) li.appendChild(el('p', 'title', e.title));
    const meta = [`${e.viewers} ${e.viewers === 1 ? 'viewer' : 'viewers'}`];
    if (e.started) meta.push('started ' + new Date(e.started).toLocaleString());
    if (e.duration) meta.push((e.state === 'ended' ? 'ran ' : 'for ') + e.duration);
    li.appendChild(el('p', 'meta', meta.join(' · ')));
    li.appendChild(el('pre', 'preview', e.preview)).setAttribute('aria-label', 'Screen of ' + e.name);
    return li;
  }

  function render(streams) {
    const rank = (s) => (s.state === 'live' ? 0 : s.state === 'interrupted' ? 1 : 2);
    streams.sort((a, b) => rank(a) - rank(b) || (b.startedAt || 0) - (a.startedAt || 0));
    const now = Date.now();
    list.replaceChildren(...streams.map((s) => row(s, now)));
    empty.textContent = streams.length ? '' : 'No streams yet.';
  }

  async function refresh() {
    if (document.hidden) return;
    try {
      const res = await fetch('/api/lives', { cache: 'no-store' });
      if (res.ok) {
        const body = await res.json();
        render(Array.isArray(body.streams) ? body.streams.filter((s) => s && typeof s === 'object') : []);
      } else {
        empty.textContent = 'The server answered ' + res.status + '.';
      }
    } catch (e) {
      empty.textContent = 'The server cannot be reached; trying again.';
    }
  }

  refresh();
  setInterval(refresh, REFRESH_MS);
  document.addEventListener('visibilitychange', refresh);
})();
