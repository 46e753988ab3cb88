// Signing in with a real browser (Debian's Chromium, headless) through lighttpd.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser } from './lib/browser.mjs';
import { startServer } from '../e2e/lib/server.mjs';

let server;
let browser;
let context;

before(async () => {
  server = await startServer();
  server.addUser('alice', 'correct horse');
  browser = await launchBrowser();
  context = browser.context;
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('signing in leads to the next page with the session cookie', { timeout: 60000 }, async () => {
  await context.clearCookies();
  const page = await context.newPage();
  const next = '/cgi-bin/deskview?cmd=show';
  await page.goto(server.url(`/cgi-bin/login?next=${encodeURIComponent(next)}`));
  assert.equal(await page.title(), 'Sign in · Web Mail');
  // The style sheet applies: the card is centred on a styled page.
  const cardWidth = await page.locator('.signin-card').evaluate((el) => el.getBoundingClientRect().width);
  assert.ok(cardWidth > 200 && cardWidth <= 380, `card width ${cardWidth}`);

  await page.fill('#user', 'alice');
  await page.fill('#password', 'correct horse');
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/cgi-bin/deskview'),
    page.click('button[type=submit]'),
  ]);
  assert.equal(new URL(page.url()).search, '?cmd=show');

  const cookies = await context.cookies(server.baseUrl);
  const session = cookies.find((c) => c.name === 'WMSESSION');
  assert.ok(session, `cookies: ${JSON.stringify(cookies)}`);
  assert.match(session.value, /^[0-9a-f]{64}$/);
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Lax');
  assert.equal(session.path, '/');
  // Scripts on the page cannot read it.
  assert.equal(await page.evaluate(() => document.cookie.includes('WMSESSION')), false);
  await page.close();
});

test('a wrong password shows the error and sets no cookie', { timeout: 60000 }, async () => {
  await context.clearCookies();
  const page = await context.newPage();
  await page.goto(server.url('/cgi-bin/login'));
  await page.fill('#user', 'alice');
  await page.fill('#password', 'wrong');
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
  await page.waitForSelector('.notice-error');
  assert.equal((await page.textContent('.notice-error')).trim(), 'Wrong user name or password.');
  assert.equal(new URL(page.url()).pathname, '/cgi-bin/login');
  assert.equal(await page.inputValue('#user'), 'alice');
  const cookies = await context.cookies(server.baseUrl);
  assert.equal(cookies.find((c) => c.name === 'WMSESSION'), undefined);
  if (process.env.WEBMAIL_SCREENSHOT_DIR) {
    await page.screenshot({ path: path.join(process.env.WEBMAIL_SCREENSHOT_DIR, 'login-error.png') });
  }
  await page.close();
});
