// Signing in and out through lighttpd.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, setCookie, postForm, postSignIn, loadSignInForm } from './lib/server.mjs';

let server;

before(async () => {
  server = await startServer();
  server.addUser('alice', 'correct horse');
});

after(async () => {
  await server?.stop();
});

test('front page leads to the portal', async () => {
  const res = await fetch(server.url('/'), { redirect: 'manual' });
  assert.equal(res.status, 302);
  assert.equal(res.headers.get('location'), '/cgi-bin/deskview?cmd=show');
});

test('sign-in page and its style sheet are served', async () => {
  const page = await fetch(server.url('/cgi-bin/login'));
  assert.equal(page.status, 200, server.output());
  assert.match(page.headers.get('content-type'), /^text\/html/);
  const html = await page.text();
  assert.match(html, /<form[^>]*method="post"[^>]*action="\/cgi-bin\/login"/);
  assert.match(html, /name="password" type="password"/);
  // The pre-session cookie of the sign-in form and the same token in the form.
  const signin = setCookie(page, 'WMSIGNIN');
  assert.ok(signin, 'WMSIGNIN cookie set');
  assert.match(signin.header, /;\s*HttpOnly/i);
  assert.match(signin.header, /;\s*SameSite=Strict/i);
  assert.match(signin.header, /;\s*Path=\/cgi-bin\/login/i);
  assert.ok(html.includes(`name="token" value="${signin.value}"`), 'token in the form');

  const css = await fetch(server.url('/static/style.css'));
  assert.equal(css.status, 200);
  assert.match(css.headers.get('content-type'), /^text\/css/);
  assert.match(await css.text(), /\.signin-card/);
});

test('right password gives a session cookie and the next page', async () => {
  const res = await postSignIn(server, {
    user: 'alice', password: 'correct horse', next: '/cgi-bin/relayset?action=show',
  });
  assert.equal(res.status, 303, server.output());
  assert.equal(res.headers.get('location'), '/cgi-bin/relayset?action=show');
  const cookie = setCookie(res, 'WMSESSION');
  assert.ok(cookie, 'WMSESSION cookie set');
  assert.match(cookie.value, /^[0-9a-f]{64}$/);
  assert.match(cookie.header, /;\s*HttpOnly/i);
  assert.match(cookie.header, /;\s*SameSite=Lax/i);
  assert.ok(fs.existsSync(path.join(server.root, 'session', cookie.value)), 'session stored');

  // A sign-out link (a GET) signs nobody out: it leads to the start page.
  const link = await fetch(server.url('/cgi-bin/login?cmd=logout'), {
    redirect: 'manual', headers: { cookie: `WMSESSION=${cookie.value}` },
  });
  assert.equal(link.status, 303);
  assert.equal(link.headers.get('location'), '/cgi-bin/deskview?cmd=show');
  assert.equal(setCookie(link, 'WMSESSION'), undefined);
  assert.ok(fs.existsSync(path.join(server.root, 'session', cookie.value)), 'session kept');

  // The start page's sign-out form posts the session's crumb.
  const portal = await fetch(server.url('/cgi-bin/deskview?cmd=show'), {
    headers: { cookie: `WMSESSION=${cookie.value}` },
  });
  const html = await portal.text();
  const crumb = /<form class="signout-form"[\s\S]*?name="crumb" value="([0-9a-f]+)"/.exec(html)?.[1];
  assert.ok(crumb, 'sign-out form with the crumb');
  // Without the crumb nobody is signed out either.
  const forged = await postForm(server.url('/cgi-bin/login'), { cmd: 'logout' },
                                { cookie: `WMSESSION=${cookie.value}` });
  assert.equal(forged.status, 303);
  assert.equal(setCookie(forged, 'WMSESSION'), undefined);
  assert.ok(fs.existsSync(path.join(server.root, 'session', cookie.value)), 'session kept');

  // Signing out ends that session.
  const out = await postForm(server.url('/cgi-bin/login'), { cmd: 'logout', crumb },
                             { cookie: `WMSESSION=${cookie.value}` });
  assert.equal(out.status, 303);
  assert.match(out.headers.get('location'), /^\/cgi-bin\/login/);
  assert.equal(setCookie(out, 'WMSESSION')?.value, '');
  assert.ok(!fs.existsSync(path.join(server.root, 'session', cookie.value)), 'session removed');
});

test('a sign-in without the form\'s token, or from another origin, is refused', async () => {
  const attempt = { user: 'alice', password: 'correct horse' };
  const bare = await postForm(server.url('/cgi-bin/login'), attempt);
  assert.equal(bare.status, 403);
  assert.equal(setCookie(bare, 'WMSESSION'), undefined);
  assert.match(await bare.text(), /This sign-in was refused/);

  const form = await loadSignInForm(server);
  const foreign = await postForm(server.url('/cgi-bin/login'), { ...attempt, token: form.token },
                                 { cookie: form.cookie, origin: 'http://evil.example' });
  assert.equal(foreign.status, 403);
  assert.equal(setCookie(foreign, 'WMSESSION'), undefined);

  // The server's own origin is fine.
  const own = await postForm(server.url('/cgi-bin/login'), { ...attempt, token: form.token },
                             { cookie: form.cookie, origin: server.baseUrl });
  assert.equal(own.status, 303, server.output());
  assert.ok(setCookie(own, 'WMSESSION'));
  const log = fs.readFileSync(path.join(server.root, 'log', 'error.log'), 'utf8');
  assert.match(log, /login refused \(no sign-in cookie\)/);
  assert.match(log, /login refused \(foreign origin\): user "alice" from 127\.0\.0\.1, origin "http:\/\/evil\.example"/);
});

test('wrong password shows the form again without a cookie', async () => {
  const res = await postSignIn(server, { user: 'alice', password: 'nope' });
  assert.equal(res.status, 200);
  assert.equal(setCookie(res, 'WMSESSION'), undefined);
  assert.match(await res.text(), /Wrong user name or password\./);
});

test('a foreign next falls back to the portal', async () => {
  const res = await postSignIn(server, {
    user: 'alice', password: 'correct horse', next: '//evil.example/',
  });
  assert.equal(res.status, 303);
  assert.equal(res.headers.get('location'), '/cgi-bin/deskview?cmd=show');
});

test('only the portal programs are reachable under /cgi-bin/', async () => {
  for (const p of ['/cgi-bin/webmail-admin', '/cgi-bin/test_login_cgi', '/cgi-bin/login/x',
                   '/cgi-bin/', '/static/../cgi-bin/webmail-admin']) {
    const res = await fetch(server.url(p), { redirect: 'manual' });
    assert.ok(res.status === 403 || res.status === 404, `${p} answered ${res.status}`);
  }
});
