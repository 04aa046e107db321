// The list of streams on this server, live ones first, refreshed every few
// seconds.
(function () {
  'use strict';
  const list = document.getElementById('streams');
  const empty = document.getElementById('empty');

  function when(ms) {
    return ms ? new Date(ms).toLocaleString() : '';
  }

  function render(streams) {
    streams.sort((a, b) => (b.live - a.live) || (b.startedAt || 0) - (a.startedAt || 0));
    list.textContent = '';
    for (const s of streams) {
      const li = document.createElement('li');
      const a = document.createElement('a');
      a.href = '/lives/' + encodeURIComponent(s.streamId);
      a.textContent = s.streamId;
      const state = document.createElement('span');
      const label = s.state || (s.live ? 'live' : 'ended');
      state.className = 'state ' + label;
      state.textContent = label;
      const info = document.createElement('span');
      info.className = 'meta';
      info.textContent = label === 'ended'
        ? `ended ${when(s.endedAt)}`
        : `${s.viewers || 0} watching · since ${when(s.startedAt)}`;
      li.append(a, ' ', state, ' ', info);
      list.appendChild(li);
    }
    empty.textContent = streams.length ? '' : 'No streams yet.';
  }

  async function refresh() {
    try {
      const res = await fetch('/api/lives', { cache: 'no-store' });
      if (res.ok) render((await res.json()).streams || []);
      else empty.textContent = 'The server answered ' + res.status + '.';
    } catch (e) {
      empty.textContent = 'The server cannot be reached; trying again.';
    }
  }

  refresh();
  setInterval(refresh, 5000);
})();
