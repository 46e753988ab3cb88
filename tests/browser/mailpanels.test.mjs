// The login log, capacity and mailbox summary panels in a real browser
// (Debian's Chromium, headless) through lighttpd: a wrong password and then
// the right one on the sign-in page show up in the login log panel, a
// sign-in from a network the account seldom uses is listed as unusual, and
// the capacity bar's parts are as wide as the lengths the panel computed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, signIn } from './lib/browser.mjs';
import { startServer, binDir } from '../e2e/lib/server.mjs';

let server;
let browser;
let context;
const now = Math.floor(Date.now() / 1000);

function record(addr, secondsAgo) {
  server.admin(['login', 'record', 'erin', '--type', '64', '--addr', addr, '--time', String(now - secondsAgo)]);
}

before(async () => {
  server = await startServer();
  server.addUser('erin', 'open sesame');
  fs.appendFileSync(path.join(server.root, 'etc', 'qmxapp.conf'), '\nSPS_LOGIN_LOG_DIAGNOSIS_UI=1\n');
  // Ten days from the home network, one of them from abroad.
  for (let day = 11; day >= 1; day--) record(day === 4 ? '203.0.113.77' : '198.51.100.20', day * 86400);
  server.admin(['quota', 'set', 'erin', '100000']);
  server.admin(['docs', 'used', 'erin', '10240000']);
  server.admin(['folder', 'add', 'erin', '@.projects', 'Projects']);
  server.admin(['folder', 'publish', 'erin', '@.projects', 'on']);
  execFileSync(path.join(binDir, 'webmail-deliver'), ['erin'], {
    env: { ...process.env, WEBMAIL_ROOT: server.root },
    input: `From: bob@example.org\nTo: erin@example.org\nSubject: Hello\n\n${'x'.repeat(300000)}\n`,
  });
  const home = server.admin(['user', 'show', 'erin']).match(/^home=(.*)$/m)[1];
  fs.writeFileSync(path.join(home, '.portal'), [
    '0\tTwoColLayout\t0\t0\t0\t0\t0',
    '1\tUSER_LOG\t0\t0\t0\t0\t0',
    '2\tCAPACITY\t1\t0\t0\t0\t0',
    '3\tALL_MBOX_INFO\t2\t0\t0\t0\t0',
    '',
  ].join('\n'));
  browser = await launchBrowser();
  context = browser.context;
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// "YYYY/MM/DD HH:MM:SS" in UTC (the host's zone), as seconds since 1970.
function seconds(text) {
  const [d, t] = text.split(' ');
  return Date.parse(`${d.replaceAll('/', '-')}T${t}Z`) / 1000;
}

test('the login log shows the new sign-ins and the unusual one', { timeout: 120000 }, async () => {
  const page = await context.newPage();
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  await page.fill('#user', 'erin');
  await page.fill('#password', 'not my password');
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
  await page.waitForSelector('text=Wrong user name or password.');
  await signIn(page, 'erin', 'open sesame');

  const rows = await page.$$eval('#panel-1 .userlog-row', (trs) =>
    trs.map((tr) => Array.from(tr.querySelectorAll('td')).map((td) => td.textContent.trim())));
  assert.equal(rows.length, 3, JSON.stringify(rows));
  // The newest sign-in (this one), the one before, then the failed attempt.
  assert.deepEqual(rows.map((r) => r.slice(1)), [
    ['Web sign-in', '127.0.0.1'],
    ['Web sign-in', '198.51.100.20'],
    ['Failed sign-in: wrong password', '127.0.0.1'],
  ]);
  assert.ok(Math.abs(seconds(rows[0][0]) - Date.now() / 1000) < 300, rows[0][0]);
  assert.equal(seconds(rows[1][0]), now - 86400);

  // Unusual: the sign-in from abroad (and this one, from the loopback network).
  const unusual = await page.$$eval('#panel-1 .userlog-suspect .userlog-addr', (s) => s.map((x) => x.textContent));
  assert.ok(unusual.includes('203.0.113.77'), JSON.stringify(unusual));
  assert.ok(await page.isVisible('#panel-1 .userlog-why'));
  assert.match(await page.textContent('#panel-1 .userlog-why'), /network you seldom use/);
  assert.equal(await page.isVisible('#panel-1 .userlog-all-usual'), false);
});

test('the capacity bar is drawn from the computed lengths', { timeout: 120000 }, async () => {
  const page = await context.newPage();
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  if (page.url().includes('/login')) await signIn(page, 'erin', 'open sesame');
  const bar = await page.$eval('#panel-2 .capacity-track', (track) => ({
    track: track.getBoundingClientRect().width,
    parts: Array.from(track.children).map((s) => ({
      cls: s.className,
      length: Number(s.dataset.length),
      width: s.getBoundingClientRect().width,
    })),
  }));
  assert.equal(bar.parts.length, 3);
  assert.ok(bar.track > 100, `track of ${bar.track}px`);
  // 10 240 000 bytes of documents in a quota of 100 000 KB: 10 %.
  assert.equal(bar.parts[0].length, 10);
  for (const part of bar.parts) {
    assert.ok(Math.abs(part.width - (bar.track * part.length) / 100) < 1, JSON.stringify({ part, track: bar.track }));
  }
  assert.ok(bar.parts[1].length > 0 && bar.parts[1].length < 1, 'the mail takes a little');
  assert.ok(Math.abs(bar.parts[0].length + bar.parts[1].length + bar.parts[2].length - 100) < 0.05);
  // The left cap has the documents' colour, the right one the free space's.
  assert.match(await page.getAttribute('#panel-2 .cap-left', 'class'), /cap-doc/);
  assert.match(await page.getAttribute('#panel-2 .cap-right', 'class'), /cap-free/);

  // The folder summary marks the published folder.
  assert.equal(await page.textContent('#panel-3 tr[data-folder="@.projects"] .badge-public'), 'Public');
  assert.equal(await page.$('#panel-3 tr[data-folder="@"] .badge-public'), null);
});
