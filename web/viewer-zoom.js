// The terminal's size on the page. The pane keeps its own columns and rows;
// the font decides how large they look. Left to itself the font fits the
// width the page gives the terminal but stays readable, and the terminal's
// box scrolls both ways when the pane is larger. The viewer may zoom, fit the
// width or go full screen, with the buttons or with keys pressed outside the
// terminal and the text fields, so they never take a joined viewer's typing.
(function (root) {
  'use strict';
  const core = root.OrvaneViewer;
  const SAVED = 'orvane-zoom';

  // The width a scroll bar takes on this browser (none where they overlay).
  function scrollbarWidth() {
    const probe = document.createElement('div');
    probe.style.cssText = 'position:absolute;top:-9999px;width:100px;height:100px;overflow:scroll';
    document.body.appendChild(probe);
    const w = probe.offsetWidth - probe.clientWidth;
    probe.remove();
    return w;
  }

  // ui: the box the terminal is in, the element that goes full screen, and
  // the buttons.
  function attach(term, ui) {
    let mode = 'auto';
    try {
      mode = core.zoomMode(localStorage.getItem(SAVED));
    } catch (e) {
      // Storage refused: the automatic size.
    }
    const bar = scrollbarWidth();

    // The width the terminal may take without scrolling: the box's, less its
    // padding and room for its own scroll bar (reserved whether or not it
    // shows, so that showing it cannot change the size it made).
    function room() {
      const style = getComputedStyle(ui.box);
      const px = (k) => parseFloat(style[k]) || 0;
      return ui.box.getBoundingClientRect().width - px('borderLeftWidth') - px('borderRightWidth') -
        px('paddingLeft') - px('paddingRight') - bar;
    }

    function screenWidth() {
      const screen = term.element && term.element.querySelector('.xterm-screen');
      return screen ? screen.getBoundingClientRect().width : 0;
    }

    // The largest whole font size at which the pane's columns fit the room,
    // from the width at the present size (a cell's width follows the font),
    // checked and corrected a pixel at a time.
    function fittedSize() {
      const width = room();
      const now = term.options.fontSize;
      const drawn = screenWidth();
      if (!(width > 0 && drawn > 0)) return null;
      let size = Math.floor((now * width) / drawn);
      size = Math.min(core.FONT.MAX, Math.max(core.FONT.MIN, size));
      const fits = (n) => {
        term.options.fontSize = n;
        return screenWidth() <= width;
      };
      while (size > core.FONT.MIN && !fits(size)) size--;
      while (size < core.FONT.MAX && fits(size + 1)) size++;
      term.options.fontSize = now;
      return size;
    }

    function apply() {
      const size = core.fontSize(mode, mode === 'auto' || mode === 'width' ? fittedSize() : null);
      if (term.options.fontSize !== size) term.options.fontSize = size;
      ui.size.textContent = size + ' px';
      ui.size.setAttribute('aria-label', `Text size ${size} px${mode === 'auto' ? ', automatic' : ''}: back to automatic`);
      ui.fitWidth.setAttribute('aria-pressed', mode === 'width' ? 'true' : 'false');
      ui.zoomOut.disabled = size <= core.FONT.MIN;
      ui.zoomIn.disabled = size >= core.FONT.MAX;
    }

    function choose(next) {
      mode = next;
      try {
        localStorage.setItem(SAVED, String(mode));
      } catch (e) {
        // Kept for this page only.
      }
      apply();
    }

    function fullScreen() {
      if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
      else if (ui.screen.requestFullscreen) ui.screen.requestFullscreen().catch(() => {});
    }

    function act(action) {
      switch (action) {
        case 'in':
        case 'out':
          return choose(core.zoomStep(term.options.fontSize, action === 'in' ? 1 : -1));
        case 'auto':
          return choose('auto');
        case 'width':
          return choose(mode === 'width' ? 'auto' : 'width');
        case 'fullscreen':
          return fullScreen();
        default:
      }
    }

    ui.zoomIn.addEventListener('click', () => act('in'));
    ui.zoomOut.addEventListener('click', () => act('out'));
    ui.size.addEventListener('click', () => act('auto'));
    ui.fitWidth.addEventListener('click', () => act('width'));
    ui.fullScreen.addEventListener('click', () => act('fullscreen'));
    if (!document.fullscreenEnabled) ui.fullScreen.hidden = true;

    document.addEventListener('keydown', (ev) => {
      if (ev.ctrlKey || ev.altKey || ev.metaKey || ev.defaultPrevented) return;
      const t = ev.target;
      // Typing: into the terminal (its input is a hidden text area) or a field.
      if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
      if (term.element && term.element.contains(t)) return;
      const action = core.shortcut(ev.key);
      if (!action) return;
      ev.preventDefault();
      act(action);
    });

    document.addEventListener('fullscreenchange', () => {
      const on = document.fullscreenElement === ui.screen;
      ui.fullScreen.setAttribute('aria-pressed', on ? 'true' : 'false');
      ui.fullScreen.textContent = on ? 'Leave full screen' : 'Full screen';
      apply();
    });

    // The box's width changes with the window, the layout and full screen;
    // its border box alone, so a scroll bar coming and going changes nothing.
    let lastWidth = -1;
    new ResizeObserver(() => {
      const w = ui.box.getBoundingClientRect().width;
      if (w === lastWidth) return;
      lastWidth = w;
      apply();
    }).observe(ui.box);
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(apply);

    apply();
    // The pane's size changed: the same mode, a new font size.
    return { refit: apply };
  }

  root.OrvaneZoom = { attach };
})(typeof globalThis !== 'undefined' ? globalThis : this);
