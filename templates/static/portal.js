// Start page behaviour: switching the layout and moving panels by drag and
// drop. Every change is saved with the "setlayout" command and carries the
// session's crumb. The file is plain ASCII (other characters as \u escapes):
// the page that loads it is written in the user's charset.
(() => {
  'use strict';

  const portal = document.getElementById('portal');
  if (!portal) return;
  const cgi = portal.dataset.cgi || '/cgi-bin';
  const crumb = portal.dataset.crumb || '';

  const columns = () => Array.from(portal.querySelectorAll('.column'));
  const panelsOf = (column) => Array.from(column.querySelectorAll(':scope > .panel'));

  // Saves the layout name and, for every panel on the page, its order
  // number: a panel at position i of column c (of n columns) gets i * n + c,
  // which puts it back into column c, in that place, when the page is drawn.
  async function saveLayout(layout) {
    const body = new URLSearchParams();
    body.append('cmd', 'setlayout');
    body.append('crumb', crumb);
    body.append('layout', layout);
    const cols = columns();
    cols.forEach((column, c) => {
      panelsOf(column).forEach((panel, i) => {
        body.append('lmid', panel.dataset.id);
        body.append('order', String(i * cols.length + c));
        body.append('x', panel.dataset.x || '0');
        body.append('y', panel.dataset.y || '0');
        body.append('width', panel.dataset.width || '0');
        body.append('height', panel.dataset.height || '0');
      });
    });
    const response = await fetch(`${cgi}/deskview`, {
      method: 'POST',
      body,
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    });
    if (!response.ok) throw new Error(`saving the layout failed (${response.status})`);
  }

  // Layout switcher: save, then draw the page in the new layout.
  const select = document.getElementById('layout-select');
  if (select) {
    select.addEventListener('change', async () => {
      select.disabled = true;
      try {
        await saveLayout(select.value);
      } finally {
        window.location.assign(`${cgi}/deskview?cmd=show`);
      }
    });
  }

  // Drag and drop of panels between and within columns.
  let dragged = null;

  portal.addEventListener('dragstart', (event) => {
    const head = event.target.closest && event.target.closest('.panel-head');
    if (!head) return;
    dragged = head.closest('.panel');
    dragged.classList.add('dragging');
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData('text/plain', dragged.dataset.id);
  });

  portal.addEventListener('dragend', () => {
    if (dragged) dragged.classList.remove('dragging');
    columns().forEach((c) => c.classList.remove('drop-target'));
    dragged = null;
  });

  // The panel before which the dragged one goes, from the pointer's height.
  function panelAfter(column, y) {
    let best = null;
    let bestOffset = Number.NEGATIVE_INFINITY;
    for (const panel of panelsOf(column)) {
      if (panel === dragged) continue;
      const box = panel.getBoundingClientRect();
      const offset = y - box.top - box.height / 2;
      if (offset < 0 && offset > bestOffset) {
        bestOffset = offset;
        best = panel;
      }
    }
    return best;
  }

  portal.addEventListener('dragover', (event) => {
    const column = event.target.closest && event.target.closest('.column');
    if (!column || !dragged) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    columns().forEach((c) => c.classList.toggle('drop-target', c === column));
  });

  portal.addEventListener('drop', async (event) => {
    const column = event.target.closest && event.target.closest('.column');
    if (!column || !dragged) return;
    event.preventDefault();
    const before = panelAfter(column, event.clientY);
    if (before) column.insertBefore(dragged, before);
    else column.appendChild(dragged);
    columns().forEach((c) => c.classList.remove('drop-target'));
    try {
      await saveLayout(portal.dataset.layout || '');
    } catch (error) {
      window.alert('The new arrangement could not be saved. Please reload the page.');
    }
  });

  // Ask before removing a panel.
  portal.querySelectorAll('.panel-remove').forEach((form) => {
    form.addEventListener('submit', (event) => {
      const title = form.closest('.panel').querySelector('.panel-title');
      if (!window.confirm(`Remove the panel \u201C${title ? title.textContent : ''}\u201D?`)) event.preventDefault();
    });
  });

  // RSS panels: show the feed's headlines when the browser may read it.
  portal.querySelectorAll('.rss-feed[data-feed]').forEach(async (box) => {
    const list = box.querySelector('.rss-items');
    const url = box.dataset.feed;
    if (!list || !/^https?:\/\//i.test(url)) return;
    try {
      const response = await fetch(url, { credentials: 'omit', referrerPolicy: 'no-referrer' });
      if (!response.ok) return;
      const xml = new DOMParser().parseFromString(await response.text(), 'application/xml');
      const items = Array.from(xml.querySelectorAll('item, entry')).slice(0, 8);
      for (const item of items) {
        const title = item.querySelector('title');
        const linkNode = item.querySelector('link');
        const href = linkNode ? (linkNode.getAttribute('href') || linkNode.textContent || '').trim() : '';
        const li = document.createElement('li');
        if (/^https?:\/\//i.test(href)) {
          const a = document.createElement('a');
          a.href = href;
          a.rel = 'noopener noreferrer';
          a.target = '_blank';
          a.textContent = title ? title.textContent.trim() : href;
          li.appendChild(a);
        } else {
          li.textContent = title ? title.textContent.trim() : '';
        }
        list.appendChild(li);
      }
    } catch (error) {
      // Feeds on other sites are often not readable from the page; the
      // link to the feed stays.
    }
  });
})();
