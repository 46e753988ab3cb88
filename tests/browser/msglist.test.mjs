// The message list panel in a real browser (Debian's Chromium, headless)
// through lighttpd: mail delivered with webmail-deliver, a panel added and
// configured to another folder and 10 messages, and the messages shown; and
// a user whose pages are written in Shift_JIS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { launchBrowser, signIn, submitAndWait } from './lib/browser.mjs';
import { startServer, binDir } from '../e2e/lib/server.mjs';


let server;
let browser;
let context;

function deliver(user, folder, subjectHeader) {
  const mail = `From: Bob <bob@example.org>\nTo: ${user}@example.org\nSubject: ${subjectHeader}\n\nHello.\n`;
  execFileSync(path.join(binDir, 'webmail-deliver'), [user, folder], {
    env: { ...process.env, WEBMAIL_ROOT: server.root },
    input: mail,
  });
}

before(async () => {
  server = await startServer();
  server.addUser('dora', 'open sesame');
  server.addUser('kenji', 'hiraku goma');
  server.admin(['user', 'pref', 'kenji', 'charset', 'sjis']);
  deliver('kenji', '@', '=?UTF-8?B?44OG44K544OI?=');
  server.admin(['folder', 'add', 'dora', '@.projects', 'Projects']);
  deliver('dora', '@', 'Inbox message');
  for (let i = 1; i <= 11; i++) deliver('dora', '@.projects', `Report ${i}`);
  deliver('dora', '@.projects', '=?Big5?B?tPq41bZspfM=?=');
  deliver('dora', '@.projects', '<script>window.hacked = 1</script>');
  browser = await launchBrowser();
  context = browser.context;
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('a message list panel shows the folder it is set to', { timeout: 120000 }, async () => {
  const page = await context.newPage();
  page.on('dialog', (d) => d.accept());
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  await signIn(page, 'dora', 'open sesame');
  const before = await page.$$eval('.panel', (ps) => ps.map((p) => p.dataset.id));

  await page.click('text=Add panel');
  await page.waitForURL(/cmd=showadd/);
  await submitAndWait(page, 'li[data-module="MSG_LISTER"] button');
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  const id = (await page.$$eval('.panel[data-module="MSG_LISTER"]', (ps) => ps.map((p) => p.dataset.id)))
    .find((panelId) => !before.includes(panelId));
  assert.ok(id, 'the new panel is on the page');
  // Unconfigured, it lists the inbox.
  assert.deepEqual(await page.$$eval(`#panel-${id} .msglist-subject`, (li) => li.map((x) => x.textContent)),
    ['Inbox message']);

  await page.click(`#panel-${id} a[title=Configure]`);
  await page.selectOption(`#mbox-${id}`, '@.projects');
  await page.selectOption(`#num-${id}`, '10');
  await submitAndWait(page, `#panel-${id} .panel-config button[type=submit]`);
  await page.reload();

  const items = await page.$$eval(`#panel-${id} .msglist-subject`, (li) => li.map((x) => x.textContent));
  assert.deepEqual(items, [
    '<script>window.hacked = 1</script>', '測試郵件',
    'Report 11', 'Report 10', 'Report 9', 'Report 8', 'Report 7', 'Report 6', 'Report 5', 'Report 4',
  ]);
  assert.equal((await page.textContent(`#panel-${id} .msglist-folder`)).trim(), 'Projects');
  assert.equal(await page.evaluate(() => window.hacked), undefined);

  // The configuration view remembers the choice.
  await page.click(`#panel-${id} a[title=Configure]`);
  assert.equal(await page.$eval(`#mbox-${id}`, (s) => s.value), '@.projects');
  assert.equal(await page.$eval(`#num-${id}`, (s) => s.value), '10');
});

test('a page in Shift_JIS is read as Shift_JIS', { timeout: 120000 }, async () => {
  await context.clearCookies();  // signed in as another user before
  const page = await context.newPage();
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  await signIn(page, 'kenji', 'hiraku goma');
  assert.equal(await page.evaluate(() => document.characterSet), 'Shift_JIS');
  assert.deepEqual(await page.$$eval('.panel[data-module="MSG_LISTER"] .msglist-subject', (li) => li.map((x) => x.textContent)),
    ['テスト']);
  // The page's own text reads the same in this charset.
  assert.equal(await page.title(), 'Start page · Web Mail');
  assert.equal((await page.textContent('.brand')).trim(), '✉ Web Mail');
  assert.equal(await page.textContent('.panel[data-module="MSG_LISTER"] .panel-remove button'), '✕');
});
