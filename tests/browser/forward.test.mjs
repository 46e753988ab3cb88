// The forwarding panel in a real browser (Debian's Chromium, headless)
// through lighttpd: added to the start page it shows forwarding off and the
// addresses of the user's filter rules; after a save on the forwarding page
// it shows forwarding on, the daily window and the saved addresses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, signIn, submitAndWait } from './lib/browser.mjs';
import { startServer } from '../e2e/lib/server.mjs';


let server;
let browser;
let context;

before(async () => {
  server = await startServer({ initArgs: ['--domain', 'example.com'] });
  server.addUser('gina', 'open sesame');
  // A rule that redirects to a colleague and to the user's own address, one
  // that is off, and one whose address tries to be markup.
  server.admin(['filter', 'add', 'gina', 'Y+__2\tTo Hugo\t1\tN\t\tOSCreport\tXRhugo@example.org, gina@example.com']);
  server.admin(['filter', 'add', 'gina', 'N+__2\tPaused\t2\tN\t\tXSpaused@example.net']);
  server.admin(['filter', 'add', 'gina', 'Y+__2\tOdd\t3\tN\t\tXR<script>window.hacked = 1</script>']);
  browser = await launchBrowser();
  context = browser.context;
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));

test('the forwarding panel after a save on the forwarding page', { timeout: 120000 }, async () => {
  const page = await context.newPage();
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  await signIn(page, 'gina', 'open sesame');

  await page.click('text=Add panel');
  await page.waitForURL(/cmd=showadd/);
  await submitAndWait(page, 'li[data-module="FORWARD"] button');
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  const panel = '.panel[data-module="FORWARD"]';
  assert.equal(await page.textContent(`${panel} .panel-title`), 'Forwarding');
  assert.match(await page.textContent(`${panel} .forward-state`), /not forwarded/);
  assert.equal(await page.isVisible(`${panel} .forward-empty`), true);
  assert.deepEqual(await texts(page, `${panel} .forward-rule-address`),
    ['hugo@example.org', 'paused@example.net', '<script>window.hacked = 1</script>']);
  assert.deepEqual(await page.$$eval(`${panel} .forward-rule`, (li) => li.map((x) => x.dataset.enabled)), ['1', '2', '1']);
  assert.equal(await page.evaluate(() => window.hacked), undefined);

  // To the forwarding page by the panel's link; forward in the night.
  await Promise.all([page.waitForURL(/\/relayset$/), page.click(`${panel} .forward-settings a`)]);
  await page.check('#useForward');
  await page.fill('#mail-0', 'ivan@example.org');
  await page.fill('#mail-1', 'jane@example.net');
  await page.check('#date_enable');
  await page.check('#date_type_D');
  // The browser's time pickers stand in for the hour and minute fields.
  await page.fill('#d_st_time', '22:00');
  await page.fill('#d_ed_time', '06:30');
  await Promise.all([page.waitForURL(/\/option\?m=1&saved=forward$/), page.click('#relayset-save')]);

  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  assert.match(await page.textContent(`${panel} .forward-state`), /is forwarded/);
  assert.match(await page.textContent(`${panel} .forward-window`), /^Only daily from 22:00 to 06:30\.$/);
  assert.deepEqual(await texts(page, `${panel} .forward-address`), ['ivan@example.org', 'jane@example.net']);
  assert.equal(await page.isVisible(`${panel} .forward-empty`), false);
  assert.equal((await texts(page, `${panel} .forward-rule-address`)).length, 3);

  // deskfeed draws the same panel on its own.
  const feed = await page.goto(server.url('/cgi-bin/deskfeed?cmd=forward'));
  assert.equal(feed.status(), 200);
  assert.deepEqual(await texts(page, '.forward-address'), ['ivan@example.org', 'jane@example.net']);
  await page.close();
});
