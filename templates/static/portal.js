// Start page behaviour: moving panels by drag and drop or with the arrow keys
// on a panel's handle. A move is saved at
// once with the "setlayout" command and the session's crumb; the layout menu
// is a plain form with its own Apply button and needs no script.
(() => {
  'use strict';

  const portal = document.getElementById('portal');
  if (!portal) return;
  const cgi = portal.dataset.cgi || '/cgi-bin';
  const crumb = portal.dataset.crumb || '';

  const columns = () => Array.from(portal.querySelectorAll('.column'));
  const panelsOf = (column) => Array.from(column.querySelectorAll(':scope > .panel'));
  const mod = (n, m) => ((n % m) + m) % m;
  // The order number's remainder by 6 that leaves `two` when divided by 2
  // and `three` when divided by 3.
  const residue = (two, three) => [0, 1, 2, 3, 4, 5].find((r) => r % 2 === two && r % 3 === three);

  // New order numbers for the panels as they now stand. The page puts a
  // panel of order n into column n mod (number of columns), and orders the
  // panels of a column by n. A panel at position i of its column gets
  // 6 * i + r: its place here comes from i, and r (0 to 5) keeps both its
  // column in this layout and its column in the layouts with the other
  // number of columns (r mod 2 and r mod 3). Switching from three columns to
  // two and back, or the other way, thus brings every panel back to its
  // column, and order numbers never go negative.
  function renumber() {
    const cols = columns();
    const count = cols.length;
    const orders = [];
    cols.forEach((column, c) => {
      panelsOf(column).forEach((panel, i) => {
        const old = Number.parseInt(panel.dataset.order, 10) || 0;
        const two = count === 2 ? c : mod(old, 2);
        const three = count === 3 ? c : mod(old, 3);
        const order = 6 * i + residue(two, three);
        panel.dataset.order = String(order);
        orders.push([panel, order]);
      });
    });
    return orders;
  }

  // Shows (or clears) the notice that a change could not be saved.
  function saveNotice(failed) {
    let notice = document.getElementById('save-error');
    if (!failed) {
      if (notice) notice.remove();
      return;
    }
    if (notice) return;
    notice = document.createElement('p');
    notice.className = 'notice notice-error';
    notice.id = 'save-error';
    notice.setAttribute('role', 'alert');
    notice.textContent = 'Your change could not be saved. Please try again; if it keeps failing, tell your administrator.';
    portal.querySelector('.columns').before(notice);
  }

  // Saves the place of every panel on the page. The request asks for plain
  // text: the program then answers with the outcome only (204 when stored),
  // not with the page.
  async function savePlaces() {
    const body = new URLSearchParams();
    body.append('cmd', 'setlayout');
    body.append('crumb', crumb);
    body.append('layout', portal.dataset.layout || '');
    for (const [panel, order] of renumber()) {
      body.append('lmid', panel.dataset.id);
      body.append('order', String(order));
      body.append('x', panel.dataset.x || '0');
      body.append('y', panel.dataset.y || '0');
      body.append('width', panel.dataset.width || '0');
      body.append('height', panel.dataset.height || '0');
    }
    let saved = false;
    try {
      const response = await fetch(`${cgi}/deskview`, {
        method: 'POST',
        body,
        credentials: 'same-origin',
        headers: { Accept: 'text/plain', 'Content-Type': 'application/x-www-form-urlencoded' },
      });
      saved = response.status === 204;
      // A refusal's one line is read to its end: the request is then done.
      if (!saved) await response.text();
    } catch (error) {
      saved = false;
    }
    saveNotice(!saved);
  }

  const status = document.getElementById('portal-status');
  function announce(panel) {
    if (!status) return;
    const cols = columns();
    const column = panel.parentElement;
    const title = panel.querySelector('.panel-title');
    const where = cols.length > 1 ? `column ${cols.indexOf(column) + 1}, ` : '';
    status.textContent = `${title ? title.textContent : 'Panel'} moved to ${where}position ${panelsOf(column).indexOf(panel) + 1}.`;
  }

  // Arrow keys on a panel's handle: up and down within its column, left and
  // right into the next column, at the same height where it can.
  portal.addEventListener('keydown', (event) => {
    const handle = event.target.closest && event.target.closest('.drag-handle');
    if (!handle || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const panel = handle.closest('.panel');
    const column = panel.parentElement;
    const cols = columns();
    const list = panelsOf(column);
    const i = list.indexOf(panel);
    let target = null;
    let before = null;
    switch (event.key) {
      case 'ArrowUp':
        if (i > 0) [target, before] = [column, list[i - 1]];
        break;
      case 'ArrowDown':
        if (i < list.length - 1) [target, before] = [column, list[i + 1].nextElementSibling];
        break;
      case 'ArrowLeft':
      case 'ArrowRight': {
        const next = cols[cols.indexOf(column) + (event.key === 'ArrowLeft' ? -1 : 1)];
        if (next) [target, before] = [next, panelsOf(next)[i] || null];
        break;
      }
      default:
        return;
    }
    event.preventDefault();
    if (!target) return;
    target.insertBefore(panel, before);
    handle.focus();
    announce(panel);
    savePlaces();
  });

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

  portal.addEventListener('drop', (event) => {
    const column = event.target.closest && event.target.closest('.column');
    if (!column || !dragged) return;
    event.preventDefault();
    column.insertBefore(dragged, panelAfter(column, event.clientY));
    columns().forEach((c) => c.classList.remove('drop-target'));
    announce(dragged);
    savePlaces();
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
