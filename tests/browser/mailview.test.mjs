// The mail pages in a real browser (Debian's Chromium, headless) through
// lighttpd: a message opened from the start page's panel is read when the
// user comes back; a hostile HTML message runs nothing and loads nothing
// from outside until its images are asked for; an attachment downloads
// under its name; "Mark unread" and "Move to Trash" do what they say;
// the pages pass axe-core's checks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { expectAccessible } from './lib/axe.mjs';
import { launchBrowser, signIn, submitAndWait } from './lib/browser.mjs';
import { startServer, binDir } from '../e2e/lib/server.mjs';

let server;
let browser;
let outside;          // another origin, standing for the sender's web server
const outsideHits = [];

function deliver(user, mail) {
  execFileSync(path.join(binDir, 'webmail-deliver'), [user, '@'], {
    env: { ...process.env, WEBMAIL_ROOT: server.root },
    input: mail,
  });
}

function hostileMail(outsideUrl) {
  // Every way the message tries to run or fetch something (a meta refresh
  // included) leaves a trace:
  // a request for /flag?... on our own server, or a hit on the outside one.
  return `From: Mallory <mallory@example.org>
To: mia@example.org
Subject: Hostile newsletter
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="o"

--o
Content-Type: text/html; charset=UTF-8

<html><head><meta http-equiv="refresh" content="0;url=${outsideUrl}/refresh"></head><body>
<h1 id="headline">Big news</h1>
<script>new Image().src = '/flag?script'; document.title = 'pwned';</script>
<img src="nothing.png" onerror="new Image().src = '/flag?onerror'">
<body onload="new Image().src = '/flag?onload'">
<a id="jslink" href="javascript:new Image().src = '/flag?javascript'">Read more</a>
<img id="remote" src="${outsideUrl}/pixel.png" alt="pixel">
<link rel="stylesheet" href="${outsideUrl}/style.css">
<style>@import url("${outsideUrl}/import.css");</style>
<div style="background: url('${outsideUrl}/background.png')">styled</div>
<iframe src="${outsideUrl}/frame.html"></iframe>
<form id="grab" method="post" action="/cgi-bin/relayset"><input name="action" value="save"><button id="grab-button">Go</button></form>
</body></html>
--o
Content-Type: text/plain; name="report 2024.txt"
Content-Disposition: attachment; filename="report 2024.txt"

Figures of the year.
--o--
`;
}

before(async () => {
  outside = http.createServer((req, res) => {
    outsideHits.push(req.url);
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => outside.listen(0, '127.0.0.1', resolve));
  server = await startServer();
  server.addUser('mia', 'pass word');
  deliver('mia', 'From: Bob <bob@example.org>\nTo: mia@example.org\nSubject: Plain hello\n\nHello Mia.\n');
  deliver('mia', hostileMail(`http://127.0.0.1:${outside.address().port}`));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  outside?.close();
});

async function signedInPage() {
  const page = await browser.context.newPage();
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  if (page.url().includes('/login')) await signIn(page, 'mia', 'pass word');
  return page;
}

const panelItem = (subject) => `.panel[data-module="MSG_LISTER"] .msglist-item:has(.msglist-subject:text-is("${subject}"))`;

test('a message opened from the panel is no longer unread there', { timeout: 120000 }, async () => {
  const page = await signedInPage();
  assert.match(await page.getAttribute(panelItem('Plain hello'), 'class'), /\bunread\b/);
  await Promise.all([page.waitForURL(/cmd=read/), page.click(`${panelItem('Plain hello')} a`)]);
  assert.equal(await page.textContent('#message-subject'), 'Plain hello');
  assert.match(await page.textContent('#message-text'), /Hello Mia\./);
  await page.goBack();
  await page.waitForSelector(panelItem('Plain hello'));
  assert.doesNotMatch(await page.getAttribute(panelItem('Plain hello'), 'class'), /\bunread\b/);
  // The folder title leads to the folder page, where it is read too.
  await Promise.all([page.waitForURL(/cmd=folder/), page.click('.panel[data-module="MSG_LISTER"] .msglist-folder a')]);
  const row = page.locator('.mail-row', { hasText: 'Plain hello' });
  assert.doesNotMatch(await row.getAttribute('class'), /\bunread\b/);
  assert.match(await page.locator('.mail-row', { hasText: 'Hostile newsletter' }).getAttribute('class'), /\bunread\b/);
  await page.close();
});

test('a hostile HTML message runs nothing and loads nothing from outside', { timeout: 120000 }, async () => {
  const page = await signedInPage();
  const requests = [];
  const popups = [];
  browser.context.on('request', (r) => requests.push(`${r.method()} ${r.url()}`));
  browser.context.on('page', (p) => popups.push(p));
  outsideHits.length = 0;

  await Promise.all([page.waitForURL(/cmd=read/), page.click(`${panelItem('Hostile newsletter')} a`)]);
  const frame = page.frameLocator('#message-html');
  assert.equal(await frame.locator('#headline').textContent(), 'Big news');
  // Try what a reader might do: follow the javascript: link, send the form.
  await frame.locator('#jslink').click();
  await frame.locator('#grab-button').click();
  await page.waitForTimeout(1000);

  const flags = requests.filter((r) => r.includes('/flag'));
  assert.deepEqual(flags, [], 'no script, event attribute or javascript: link ran');
  assert.deepEqual(requests.filter((r) => r.startsWith('POST') && r.includes('relayset')), [], 'the form was not sent');
  assert.deepEqual(outsideHits, [], 'nothing was loaded from outside');
  assert.equal(await page.title(), 'Hostile newsletter · Web Mail');
  for (const p of popups) assert.doesNotMatch(p.url(), /flag|javascript/);

  // Asked for, the picture from outside loads; scripts still do not run.
  await Promise.all([page.waitForURL(/images=1/), page.click('#show-images')]);
  assert.equal(await frame.locator('#headline').textContent(), 'Big news');
  for (let i = 0; i < 50 && outsideHits.length < 2; i++) await page.waitForTimeout(100);
  assert.deepEqual([...outsideHits].sort(), ['/background.png', '/pixel.png'], 'only the images: no style sheet, frame or refresh');
  assert.deepEqual(requests.filter((r) => r.includes('/flag')), []);
  await page.close();
});

test('an attachment downloads under its name', { timeout: 120000 }, async () => {
  const page = await signedInPage();
  await page.goto(server.url('/cgi-bin/mailview?cmd=folder'));
  await Promise.all([page.waitForURL(/cmd=read/), page.click('.mail-row:has-text("Hostile newsletter") .subject a')]);
  const link = page.locator('#attachments a', { hasText: 'report 2024.txt' });
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  assert.equal(download.suggestedFilename(), 'report 2024.txt');
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), 'Figures of the year.');
  await page.close();
});

test('mark unread, then move to Trash', { timeout: 120000 }, async () => {
  const page = await signedInPage();
  await page.goto(server.url('/cgi-bin/mailview?cmd=folder'));
  await expectAccessible(page, 'folder page');
  await Promise.all([page.waitForURL(/cmd=read/), page.click('.mail-row:has-text("Plain hello") .subject a')]);
  await expectAccessible(page, 'message page');
  await submitAndWait(page, '#mark-unread');
  assert.match(page.url(), /cmd=folder/);
  assert.equal(await page.textContent('#note'), 'The message was marked unread.');
  assert.match(await page.locator('.mail-row', { hasText: 'Plain hello' }).getAttribute('class'), /\bunread\b/);

  await Promise.all([page.waitForURL(/cmd=read/), page.click('.mail-row:has-text("Plain hello") .subject a')]);
  await submitAndWait(page, '#move-to-trash');
  assert.equal(await page.textContent('#note'), 'The message was moved to Trash.');
  assert.equal(await page.locator('.mail-row', { hasText: 'Plain hello' }).count(), 0);
  await page.selectOption('#folder-select', '@.trash');
  await submitAndWait(page, '.folder-pick button');
  assert.equal(await page.textContent('#folder-title'), 'Trash');
  assert.equal(await page.locator('.mail-row', { hasText: 'Plain hello' }).count(), 1);
  await page.close();
});
