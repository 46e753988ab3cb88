// Signing in with a real browser (Debian's Chromium, headless) through lighttpd.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { launchBrowser } from './lib/browser.mjs';
import { startServer } from '../e2e/lib/server.mjs';

let server;
let browser;
let context;
// Another site: a plain HTTP server on another local port whose page posts
// a sign-in form to the sign-in program, as an attacker's page would.
let attacker;
let attackerUrl;
let attackerPage = '';

before(async () => {
  server = await startServer();
  server.addUser('alice', 'correct horse');
  server.addUser('mallory', 'mallorys password');
  browser = await launchBrowser();
  context = browser.context;
  attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(attackerPage);
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  attackerUrl = `http://127.0.0.1:${attacker.address().port}/`;
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (attacker ? attacker.close(resolve) : resolve()));
  await server?.stop();
});

// The attacker's page: a form that submits itself at once to the sign-in
// program with the attacker's own name and password.
function forgeryPage(extraFields = '') {
  return `<!DOCTYPE html><title>Win a prize</title>
<form id="f" method="post" action="${server.url('/cgi-bin/login')}">
<input name="user" value="mallory"><input name="password" value="mallorys password">
<input name="next" value="/cgi-bin/deskview?cmd=show">${extraFields}
</form><script>document.getElementById('f').submit();</script>`;
}

async function sessionCookie() {
  return (await context.cookies(server.baseUrl)).find((c) => c.name === 'WMSESSION');
}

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

test('a page of another site cannot sign the browser in', { timeout: 60000 }, async () => {
  await context.clearCookies();
  const page = await context.newPage();
  // The victim has seen the sign-in form before, so the browser holds its
  // pre-session cookie (same-site with the other port, so it is sent along).
  await page.goto(server.url('/cgi-bin/login'));

  // The attacker's page posts without the token.
  attackerPage = forgeryPage();
  let answer = page.waitForResponse((r) => r.url().startsWith(server.url('/cgi-bin/login')) &&
                                          r.request().method() === 'POST');
  await page.goto(attackerUrl);
  let res = await answer;
  assert.equal(await sessionCookie(), undefined, 'not signed in as the attacker');
  assert.equal(res.status(), 403);
  await page.waitForSelector('.notice-error');
  assert.match(await page.textContent('.notice-error'), /This sign-in was refused/);

  const signin = (await context.cookies(server.url('/cgi-bin/login'))).find((c) => c.name === 'WMSIGNIN');
  assert.ok(signin, 'pre-session cookie set');
  assert.equal(signin.httpOnly, true);
  assert.equal(signin.sameSite, 'Strict');
  assert.equal(signin.path, '/cgi-bin/login');
  // Scripts cannot read the token from the cookie.
  assert.equal(await page.evaluate(() => document.cookie.includes('WMSIGNIN')), false);
  if (process.env.WEBMAIL_SCREENSHOT_DIR) {
    await page.screenshot({ path: path.join(process.env.WEBMAIL_SCREENSHOT_DIR, 'login-refused.png') });
  }

  // Even with the victim's token (were it to leak), the Origin header names
  // the other site, and the sign-in is refused.
  assert.equal((await res.request().allHeaders()).origin, attackerUrl.replace(/\/$/, ''));
  attackerPage = forgeryPage(`<input name="token" value="${signin.value}">`);
  answer = page.waitForResponse((r) => r.url().startsWith(server.url('/cgi-bin/login')) &&
                                      r.request().method() === 'POST');
  await page.goto(attackerUrl);
  res = await answer;
  assert.equal(res.status(), 403);
  await page.waitForSelector('.notice-error');
  assert.equal(await sessionCookie(), undefined, 'not signed in as the attacker');
  const log = fs.readFileSync(path.join(server.root, 'log', 'error.log'), 'utf8');
  assert.match(log, /login refused \(wrong sign-in token\): user "mallory"/);
  assert.match(log, /login refused \(foreign origin\): user "mallory" from 127\.0\.0\.1, origin "http:\/\/127\.0\.0\.1:\d+"/);

  // The refused page is a working sign-in form: the victim signs in as themself.
  await page.fill('#user', 'alice');
  await page.fill('#password', 'correct horse');
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/cgi-bin/deskview'),
    page.click('button[type=submit]'),
  ]);
  assert.ok(await sessionCookie());
  await page.close();
});

test('signing out is a button that posts the crumb', { timeout: 60000 }, async () => {
  await context.clearCookies();
  const page = await context.newPage();
  await page.goto(server.url('/cgi-bin/login'));
  await page.fill('#user', 'alice');
  await page.fill('#password', 'correct horse');
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/cgi-bin/deskview'),
    page.click('button[type=submit]'),
  ]);
  const session = await sessionCookie();
  assert.ok(session);
  // The button looks like the plain .btn link it replaced (the surface
  // colour, not the filled primary one of submit buttons) and sits in the
  // top bar's line.
  const button = page.locator('.topbar .signout-form button');
  assert.equal((await button.textContent()).trim(), 'Sign out');
  const look = await button.evaluate((el) => {
    const cs = getComputedStyle(el);
    const bar = el.closest('.topbar').getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return { bg: cs.backgroundColor, color: cs.color, margin: getComputedStyle(el.form).margin,
             inside: box.top >= bar.top && box.bottom <= bar.bottom,
             surface: getComputedStyle(document.documentElement).getPropertyValue('--surface').trim() };
  });
  assert.notEqual(look.bg, 'rgb(37, 99, 235)');
  assert.notEqual(look.color, 'rgb(255, 255, 255)');
  assert.equal(look.margin, '0px');
  assert.ok(look.inside, 'the button stays inside the top bar');
  if (process.env.WEBMAIL_SCREENSHOT_DIR) {
    await page.screenshot({ path: path.join(process.env.WEBMAIL_SCREENSHOT_DIR, 'signout-button.png') });
  }

  // An old sign-out link signs nobody out.
  await page.goto(server.url('/cgi-bin/login?cmd=logout'));
  assert.equal(new URL(page.url()).pathname, '/cgi-bin/deskview');
  assert.equal((await sessionCookie())?.value, session.value);

  await Promise.all([
    page.waitForURL((url) => url.pathname === '/cgi-bin/login' && url.search === '?cmd=signedout'),
    page.click('.topbar .signout-form button'),
  ]);
  assert.match(await page.textContent('.notice-info'), /You have signed out\./);
  assert.equal(await sessionCookie(), undefined);
  assert.ok(!fs.existsSync(path.join(server.root, 'session', session.value)), 'session removed');
  await page.close();
});
