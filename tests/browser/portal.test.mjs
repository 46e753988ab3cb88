// The start page in a real browser (Debian's Chromium, headless) through
// lighttpd: sign in, add and configure an RSS panel, switch the layout, move
// a panel by drag and drop, remove it; each change shows after a reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, signIn, submitAndWait } from './lib/browser.mjs';
import { startServer } from '../e2e/lib/server.mjs';


let server;
let browser;
let context;

before(async () => {
  server = await startServer();
  server.addUser('carol', 'open sesame');
  browser = await launchBrowser();
  context = browser.context;
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Ids of the panels in each column, top to bottom.
async function columns(page) {
  return page.$$eval('.column', (cols) =>
    cols.map((c) => Array.from(c.querySelectorAll(':scope > .panel')).map((p) => p.dataset.id)));
}

test('arranging the start page', { timeout: 120000 }, async () => {
  const page = await context.newPage();
  page.on('dialog', (d) => d.accept());
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  // Not signed in: the sign-in page, then back to the start page.
  await signIn(page, 'carol', 'open sesame');
  assert.equal(await page.title(), 'Start page · Web Mail');
  const initial = (await page.$$('.panel')).length;
  const idsBefore = await page.$$eval('.panel', (ps) => ps.map((p) => p.dataset.id));

  // Add an RSS panel from the add-panel page.
  await page.click('text=Add panel');
  await page.waitForURL(/cmd=showadd/);
  await submitAndWait(page, 'li[data-module="RSS_LISTER"] button');
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  const added = (await page.$$eval('.panel[data-module="RSS_LISTER"]', (ps) => ps.map((p) => p.dataset.id)))
    .filter((panelId) => !idsBefore.includes(panelId));
  assert.equal((await page.$$('.panel')).length, initial + 1);
  assert.equal(added.length, 1);

  // Configure its feed address.
  const id = added[0];
  await page.click(`#panel-${id} a[title=Configure]`);
  await page.fill(`#rss-${id}`, 'https://news.example.org/feed.xml');
  await submitAndWait(page, `#panel-${id} .panel-config button[type=submit]`);
  await page.reload();
  assert.equal(await page.textContent(`#panel-${id} .rss-source a`), 'https://news.example.org/feed.xml');

  // Switch to three columns.
  // The page saves the layout, then loads itself again.
  const saved = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().includes('/deskview'));
  const reloaded = page.waitForEvent('load');
  await page.selectOption('#layout-select', 'ThreeColLayout');
  assert.equal((await saved).status(), 200);
  await reloaded;
  assert.equal(await page.$eval('#layout-select', (s) => s.value), 'ThreeColLayout');
  assert.equal((await columns(page)).length, 3);

  // Drag the panel into the third column, below what is there.
  const target = page.locator('.column[data-column="2"]');
  const targetBox = await target.boundingBox();
  const moved = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().includes('/deskview'));
  await page.dragAndDrop(`#panel-${id} .panel-head`, '.column[data-column="2"]', {
    targetPosition: { x: 20, y: Math.max(10, targetBox.height - 10) },
  });
  assert.equal((await moved).status(), 200);
  await page.reload();
  const cols = await columns(page);
  assert.ok(cols[2].includes(id), `columns after the move: ${JSON.stringify(cols)}`);

  // Remove it.
  await submitAndWait(page, `#panel-${id} .panel-remove button`);
  await page.reload();
  assert.equal(await page.$(`#panel-${id}`), null);
  assert.equal((await page.$$('.panel')).length, initial);
});
