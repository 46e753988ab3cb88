// The start page in a real browser (Debian's Chromium, headless) through
// lighttpd, as a new user finds it on a wide and on a narrow screen: sign in,
// add, configure, move and remove panels with the keyboard and the mouse,
// switch layouts and back; every change shows after a reload, and a reload
// never repeats it. The sign-in, start and add-panel pages pass an
// accessibility check, and every page fits the screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, signIn } from './lib/browser.mjs';
import { seriousViolations } from './lib/axe.mjs';
import { startServer, binDir } from '../e2e/lib/server.mjs';

let server;
let browser;
let context;

const WIDTHS = [
  { user: 'wendy', viewport: { width: 1280, height: 900 } },
  { user: 'nora', viewport: { width: 375, height: 812 } },
];

before(async () => {
  server = await startServer();
  for (const { user } of WIDTHS) {
    server.addUser(user, 'open sesame');
    for (let i = 1; i <= 8; i++) {
      execFileSync(path.join(binDir, 'webmail-deliver'), [user, '@'], {
        env: { ...process.env, WEBMAIL_ROOT: server.root },
        input: `From: Bob <bob@example.org>\nTo: ${user}@example.org\nSubject: Note ${i}\n\nHello.\n`,
      });
    }
  }
  browser = await launchBrowser();
  context = browser.context;
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Ids of the panels in each column, top to bottom.
function columns(page) {
  return page.$$eval('.column', (cols) =>
    cols.map((c) => Array.from(c.querySelectorAll(':scope > .panel')).map((p) => p.dataset.id)));
}

const sorted = (cols) => cols.map((c) => [...c].sort());
const panelCount = (page) => page.locator('.panel').count();
const focusedPanel = (page) => page.evaluate(() => document.activeElement.closest('.panel')?.id ?? null);

// Presses a key on what has the focus and waits for the page it leads to.
async function pressAndWait(page, key) {
  const loaded = page.waitForEvent('load');
  await page.keyboard.press(key);
  await loaded;
}

// The id of the focused element once the page's autofocus has been applied:
// the browser does that at a rendering step after parsing, which on a busy
// machine can come after the load event. Waits at most 5 s for `want`.
async function focusedId(page, want) {
  await page.waitForFunction((id) => document.activeElement?.id === id, want, { timeout: 5000 }).catch(() => {});
  return page.evaluate(() => document.activeElement.id);
}

// Focuses an element and presses Enter on it, waiting for the next page.
async function activate(page, selector) {
  await page.focus(selector);
  await pressAndWait(page, 'Enter');
}

// Chooses a layout in the menu and applies it with the keyboard; unless told
// the change is not stored, checks that the page shows the new layout.
async function applyLayout(page, layout, stored = true) {
  await page.selectOption('#layout-select', layout);
  await page.focus('#layout-select');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Apply');
  await pressAndWait(page, 'Enter');
  if (!stored) return;
  assert.equal(new URL(page.url()).search, '?cmd=show');
  assert.equal(await page.$eval('#portal', (m) => m.dataset.layout), layout);
}

// Presses an arrow key on a panel's handle and waits for the move to be
// saved; returns the save's response.
async function movePanel(page, id, key) {
  await page.focus(`#panel-${id} .drag-handle`);
  const saved = page.waitForResponse((r) => r.request().method() === 'POST');
  await page.keyboard.press(key);
  const response = await saved;
  // Done before the test goes on (a reload would abandon it): a refusal's
  // line is read, and a 204 has none.
  if (response.status() === 204) await response.finished();
  else await response.text();
  assert.equal(response.request().resourceType(), 'fetch');
  return response;
}

// What does not fit the screen: the page wider than the window, the header
// wider than the window, a link or button of the header cut off, the site's
// name on more than one line.
function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const width = window.innerWidth;
    const pageWidth = document.documentElement.scrollWidth;
    if (pageWidth > width) problems.push(`the page is ${pageWidth}px wide`);
    const bar = document.querySelector('.topbar');
    if (!bar) return problems;
    const box = bar.getBoundingClientRect();
    if (box.right > width + 0.5) problems.push(`the header is ${box.width}px wide`);
    for (const el of bar.querySelectorAll('a, button')) {
      const r = el.getBoundingClientRect();
      if (r.left < -0.5 || r.right > width + 0.5) problems.push(`"${el.textContent.trim()}" is cut off`);
    }
    const brand = bar.querySelector('.brand');
    const lineHeight = parseFloat(getComputedStyle(brand).lineHeight);
    const lines = Math.round(brand.getBoundingClientRect().height / lineHeight);
    if (lines !== 1) problems.push(`"${brand.textContent.trim()}" takes ${lines} lines`);
    return problems;
  });
}

for (const { user, viewport } of WIDTHS) {
  test(`the start page at ${viewport.width} px`, { timeout: 120000 }, async () => {
    await context.clearCookies();
    const page = await context.newPage();
    await page.setViewportSize(viewport);
    page.on('dialog', (d) => d.accept());
    // Answers of this server that went wrong: not found, or abandoned.
    const failures = [];
    page.on('response', (r) => {
      if (r.url().startsWith(server.baseUrl) && r.status() === 404) failures.push(`404 ${r.url()}`);
    });
    page.on('requestfailed', (r) => {
      if (r.url().startsWith(server.baseUrl)) failures.push(`${r.method()} ${r.url()} ${r.failure().errorText}`);
    });
    const home = /^home=(.*)$/m.exec(server.admin(['user', 'show', user]))[1];
    const profile = path.join(home, '.portal');

    // The sign-in page.
    await page.goto(server.url('/cgi-bin/deskview'));
    assert.deepEqual(await seriousViolations(page), []);
    assert.deepEqual(await layoutProblems(page), []);
    await signIn(page, user, 'open sesame');

    // The start page. The program's bare address leads there too.
    await page.goto(server.url('/cgi-bin/deskview'));
    assert.equal(new URL(page.url()).search, '?cmd=show');
    assert.equal(await page.title(), 'Start page · Web Mail');
    assert.deepEqual(await seriousViolations(page), []);
    assert.deepEqual(await layoutProblems(page), []);
    const mail = (await page.textContent('.topbar .user')).trim();
    assert.equal(mail, `${user}@localhost`);
    const initial = await panelCount(page);

    // A new message list shows 6 messages, and its settings say 6. The
    // settings open with the focus in them; Cancel comes back to the panel.
    const msgId = await page.$eval('.panel[data-module="MSG_LISTER"]', (p) => p.dataset.id);
    assert.equal(await page.locator(`#panel-${msgId} .msglist-item`).count(), 6);
    await activate(page, `#panel-${msgId} a[title=Configure]`);
    assert.equal(await focusedId(page, `mbox-${msgId}`), `mbox-${msgId}`);
    assert.equal(await page.$eval(`#num-${msgId}`, (s) => s.value), '6');
    await activate(page, `#panel-${msgId} .panel-config a.btn`);
    assert.equal(await focusedPanel(page), `panel-${msgId}`);

    // Add an RSS panel from the add-panel page, with the keyboard. It comes
    // first in the first column, in view and focused; a reload adds nothing.
    await activate(page, 'a.btn-primary[href$="cmd=showadd"]');
    assert.match(page.url(), /cmd=showadd/);
    assert.deepEqual(await seriousViolations(page), []);
    assert.deepEqual(await layoutProblems(page), []);
    assert.equal((await page.textContent('.topbar .user')).trim(), mail);
    assert.match(await page.textContent('#add-help'), /top of the first column/);
    await activate(page, 'li[data-module="RSS_LISTER"] button');
    const added = /^#panel-(\d+)$/.exec(new URL(page.url()).hash);
    assert.ok(added, page.url());
    const id = added[1];
    assert.equal(new URL(page.url()).search, '?cmd=show');
    assert.equal((await columns(page))[0][0], id);
    assert.equal(await focusedPanel(page), `panel-${id}`);
    const box = await page.locator(`#panel-${id}`).boundingBox();
    assert.ok(box.y > -1 && box.y < viewport.height - 100, `the new panel is at ${box.y}px`);
    await page.reload();
    assert.equal(await panelCount(page), initial + 1);

    // Configure its feed with the keyboard: the focus is in the address box,
    // which has the style of the other fields; Enter saves.
    await activate(page, `#panel-${id} a[title=Configure]`);
    assert.equal(await focusedId(page, `rss-${id}`), `rss-${id}`);
    const look = (selector) => page.$eval(selector, (el) => {
      const s = getComputedStyle(el);
      return [s.paddingLeft, s.paddingTop, s.borderTopStyle, s.borderTopWidth, s.borderRadius, s.fontSize];
    });
    assert.deepEqual(await look(`#rss-${id}`), await look('#layout-select'));
    await page.keyboard.type('https://news.example.org/feed.xml');
    await pressAndWait(page, 'Enter');
    assert.equal(new URL(page.url()).search, '?cmd=show');
    await page.reload();
    assert.equal(await page.textContent(`#panel-${id} .rss-source a`), 'https://news.example.org/feed.xml');
    assert.equal(await panelCount(page), initial + 1);

    // The layout menu changes nothing until Apply: arrow keys only choose.
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.resourceType()); });
    const twoCols = await columns(page);
    assert.equal(twoCols.length, 2);
    await page.focus('#layout-select');
    await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(500);
    assert.deepEqual(posts, []);
    assert.equal(await page.$eval('#portal', (m) => m.dataset.layout), 'TwoColLayout');
    await applyLayout(page, 'ThreeColLayout');
    assert.deepEqual(posts, ['document']);  // the form itself; the script fetched nothing
    const threeCols = await columns(page);
    assert.equal(threeCols.length, 3);
    await page.reload();
    assert.deepEqual(await columns(page), threeCols);
    // Switching back and forth puts every panel back where it was.
    await applyLayout(page, 'TwoColLayout');
    assert.deepEqual(await columns(page), twoCols);
    await applyLayout(page, 'ThreeColLayout');
    assert.deepEqual(await columns(page), threeCols);

    // Move the new panel with the arrow keys on its handle: right into the
    // second column, then down. Each move is saved at once, and the answer
    // is the outcome only.
    let response = await movePanel(page, id, 'ArrowRight');
    assert.equal(response.status(), 204);
    assert.equal((await response.request().sizes()).responseBodySize, 0);
    let cols = await columns(page);
    assert.equal(cols[1][0], id);
    assert.equal(await focusedPanel(page), `panel-${id}`);
    assert.match(await page.textContent('#portal-status'), /column 2, position 1/);
    if (cols[1].length > 1) {
      response = await movePanel(page, id, 'ArrowDown');
      assert.equal(response.status(), 204);
      cols = await columns(page);
      assert.equal(cols[1][1], id);
    }
    await page.reload();
    assert.deepEqual(await columns(page), cols);
    // The two-column page keeps its columns, and three columns come back as
    // they were left.
    await applyLayout(page, 'TwoColLayout');
    assert.deepEqual(sorted(await columns(page)), sorted(twoCols));
    await applyLayout(page, 'ThreeColLayout');
    assert.deepEqual(await columns(page), cols);

    // Drag the panel into the third column, below what is there.
    const target = page.locator('.column[data-column="2"]');
    const targetBox = await target.boundingBox();
    const dropped = page.waitForResponse((r) => r.request().method() === 'POST');
    await page.dragAndDrop(`#panel-${id} .panel-head`, '.column[data-column="2"]', {
      targetPosition: { x: 20, y: Math.max(10, targetBox.height - 10) },
    });
    assert.equal((await dropped).status(), 204);
    await (await dropped).finished();
    await page.reload();
    cols = await columns(page);
    assert.equal(cols[2].at(-1), id, `columns after the drop: ${JSON.stringify(cols)}`);

    // A change that cannot be stored says so: at once for a move, and after
    // the redirect (and a reload) for a form.
    fs.renameSync(profile, `${profile}.kept`);
    fs.mkdirSync(profile);
    try {
      response = await movePanel(page, id, 'ArrowLeft');
      assert.equal(response.status(), 500);
      assert.ok(await page.isVisible('#save-error'));
      await applyLayout(page, 'Layout', false);
      assert.match(page.url(), /cmd=show&saveerror=1$/);
      assert.ok(await page.isVisible('#save-error'));
      await page.reload();
      assert.ok(await page.isVisible('#save-error'));
    } finally {
      fs.rmdirSync(profile);
      fs.renameSync(`${profile}.kept`, profile);
    }
    await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
    assert.equal(await page.isVisible('#save-error'), false);
    assert.deepEqual(await columns(page), cols);

    // Remove it with the keyboard (after the question); a reload removes
    // nothing more.
    await activate(page, `#panel-${id} .panel-remove button`);
    assert.equal(new URL(page.url()).search, '?cmd=show');
    assert.equal(await page.$(`#panel-${id}`), null);
    await page.reload();
    assert.equal(await panelCount(page), initial);

    // The forward and settings pages fit the screen and name the user the
    // same way.
    for (const link of ['Forwarding', 'Settings']) {
      await activate(page, `.topbar nav a:text-is("${link}")`);
      assert.deepEqual(await layoutProblems(page), [], link);
      assert.equal((await page.textContent('.topbar .user')).trim(), mail, link);
    }

    // An error is a page in the site's style, with the program's line.
    await page.goto(server.url('/cgi-bin/deskview?cmd=nope'));
    assert.equal((await page.textContent('#error-line')).trim(), 'Command not found!');
    assert.equal(await page.$eval('body', (b) => getComputedStyle(b).backgroundColor), 'rgb(243, 245, 249)');
    assert.deepEqual(await layoutProblems(page), []);

    // The site's icon is there, where browsers look for it and where the
    // pages name it.
    for (const icon of ['/favicon.ico', '/static/favicon.ico']) {
      const answer = await page.request.get(server.url(icon));
      assert.equal(answer.status(), 200, icon);
      assert.equal(answer.headers()['content-type'], 'image/x-icon', icon);
    }
    assert.deepEqual(failures, []);
    await page.close();
  });
}

// Once everything it is drawn from has settled (two seconds), the page is
// kept whole: the next load sends the kept copy, byte for byte the page
// drawn, and it works as drawn (its forms carry this session's crumb). A
// change made from it shows at the next load.
test('a kept page is the page drawn, and a change shows at once', { timeout: 60000 }, async () => {
  server.addUser('kara', 'open sesame');
  await context.clearCookies();
  const page = await context.newPage();
  page.on('dialog', (d) => d.accept());
  await page.goto(server.url('/cgi-bin/deskview'));
  await signIn(page, 'kara', 'open sesame');
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  const store = path.join(server.root, 'tmp', 'pages');
  const keptFiles = () =>
    fs.existsSync(store) ? fs.readdirSync(store).map((f) => `${f}:${fs.statSync(path.join(store, f)).ino}`).sort() : [];
  await page.waitForTimeout(2500);
  const before = keptFiles();
  const drawn = await (await page.reload()).text();
  const kept = keptFiles();
  assert.equal(kept.filter((f) => !before.includes(f)).length, 1, 'the page drawn and kept');
  const sent = await (await page.reload()).text();
  assert.equal(sent, drawn);
  assert.deepEqual(keptFiles(), kept, 'sent from the kept copy');

  const count = await panelCount(page);
  assert.ok(count > 0);
  const id = await page.$eval('.panel', (p) => p.dataset.id);
  await activate(page, `#panel-${id} .panel-remove button`);
  assert.equal(await page.$(`#panel-${id}`), null);
  await page.reload();
  assert.equal(await panelCount(page), count - 1);
  await page.close();
});
