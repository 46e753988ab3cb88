// Runs the portal programs behind a real lighttpd for end-to-end tests.
//
//   const server = await startServer();          // temp root + lighttpd
//   server.addUser('alice', 'secret');
//   const res = await fetch(server.url('/cgi-bin/login'));
//   await server.stop();                          // kills lighttpd, removes the root
//
// WEBMAIL_BIN_DIR names the built programs (default <source>/build/bin) and
// WEBMAIL_SOURCE_DIR the source tree (default: found from this file).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const sourceDir =
  process.env.WEBMAIL_SOURCE_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const binDir = process.env.WEBMAIL_BIN_DIR || path.join(sourceDir, 'build', 'bin');

function lighttpdPath() {
  if (process.env.LIGHTTPD) return process.env.LIGHTTPD;
  for (const p of ['/usr/sbin/lighttpd', '/usr/local/sbin/lighttpd']) {
    if (fs.existsSync(p)) return p;
  }
  return 'lighttpd';
}

// Runs webmail-admin against a root; returns its standard output. Throws
// (with the tool's output) when it fails.
export function admin(root, args, input) {
  try {
    return execFileSync(path.join(binDir, 'webmail-admin'), args, {
      env: { ...process.env, WEBMAIL_ROOT: root },
      input: input ?? '',
      stdio: ['pipe', 'pipe', 'pipe'],
    }).toString();
  } catch (err) {
    const out = `${err.stdout ?? ''}${err.stderr ?? ''}`;
    throw new Error(`webmail-admin ${args.join(' ')} failed (${err.status}): ${out}`);
  }
}

// A port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitForServer(baseUrl, proc, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null || proc.signalCode !== null) return false;
    try {
      await fetch(`${baseUrl}/`, { redirect: 'manual', signal: AbortSignal.timeout(2000) });
      return true;
    } catch {
      await sleep(100);
    }
  }
  return false;
}

// Makes a root with `webmail-admin init` (with initArgs), renders the lighttpd
// configuration on a free loopback port and starts lighttpd in the
// foreground. Resolves once the server answers.
export async function startServer({ initArgs = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'webmail-e2e-'));
  const root = path.join(dir, 'root');
  const logDir = path.join(dir, 'run');
  fs.mkdirSync(root);
  try {
    admin(root, ['init', ...initArgs]);
  } catch (err) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }

  const confPath = path.join(dir, 'lighttpd.conf');
  let proc;
  let output = '';
  let baseUrl;
  // Another process may take the port between probing and binding: retry.
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const conf = execFileSync('bash', [
      path.join(sourceDir, 'deploy', 'render-lighttpd-conf.sh'),
      '--root', root, '--bindir', binDir, '--logdir', logDir, '--port', String(port),
    ]);
    fs.writeFileSync(confPath, conf);
    output = '';
    proc = spawn(lighttpdPath(), ['-D', '-f', confPath], { stdio: ['ignore', 'pipe', 'pipe'] });
    proc.stdout.on('data', (d) => { output += d; });
    proc.stderr.on('data', (d) => { output += d; });
    proc.on('error', (err) => { output += `spawn: ${err.message}\n`; });
    baseUrl = `http://127.0.0.1:${port}`;
    if (await waitForServer(baseUrl, proc, 15000)) break;
    proc.kill('SIGKILL');
    proc = undefined;
  }
  if (!proc) {
    let log = '';
    try { log = fs.readFileSync(path.join(logDir, 'lighttpd-error.log'), 'utf8'); } catch {}
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`lighttpd did not start:\n${output}\n${log}`);
  }
  const exited = new Promise((resolve) => proc.on('exit', resolve));

  return {
    root,
    dir,
    baseUrl,
    url: (p) => `${baseUrl}${p}`,
    admin: (args, input) => admin(root, args, input),
    // Adds an account; options: { domain, level }.
    addUser(user, password, { domain, level } = {}) {
      const args = ['user', 'add', user];
      if (domain) args.push('--domain', domain);
      if (level !== undefined) args.push('--level', String(level));
      if (password) args.push('--password-stdin');
      return admin(root, args, password ? `${password}\n` : '');
    },
    // Opens a session directly: { cookie: 'WMSESSION=...', id, crumb }.
    openSession(user) {
      const [cookie, crumb] = admin(root, ['session', 'open', user]).split('\n');
      return { cookie, id: cookie.slice(cookie.indexOf('=') + 1), crumb };
    },
    // What lighttpd and the programs wrote to standard error, and the error log.
    output() {
      let log = '';
      try { log = fs.readFileSync(path.join(logDir, 'lighttpd-error.log'), 'utf8'); } catch {}
      return output + log;
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      if (!process.env.WEBMAIL_KEEP_ROOT) fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The value of cookie `name` among a response's Set-Cookie headers, with the
// whole header: { value, header } or undefined.
export function setCookie(response, name) {
  for (const header of response.headers.getSetCookie()) {
    const pair = header.split(';', 1)[0];
    const eq = pair.indexOf('=');
    if (eq > 0 && pair.slice(0, eq).trim() === name) return { value: pair.slice(eq + 1).trim(), header };
  }
  return undefined;
}

// Submits a urlencoded form without following redirects.
export function postForm(url, fields, headers = {}) {
  return fetch(url, {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded', ...headers },
    body: new URLSearchParams(fields).toString(),
  });
}

// Loads the sign-in form as a browser does: the pre-session cookie's value
// and the form's hidden token. Resolves to { cookie: 'WMSIGNIN=...', token }.
export async function loadSignInForm(server) {
  const page = await fetch(server.url('/cgi-bin/login'));
  const html = await page.text();
  const cookie = setCookie(page, 'WMSIGNIN');
  const token = /name="token" value="([0-9a-f]+)"/.exec(html)?.[1];
  if (!cookie || !token) throw new Error(`no sign-in token: ${page.status} ${html.slice(0, 200)}`);
  return { cookie: `WMSIGNIN=${cookie.value}`, token };
}

// Signs in through the form (loading it first for its token) without
// following the redirect; `headers` are added to the POST.
export async function postSignIn(server, fields, headers = {}) {
  const form = await loadSignInForm(server);
  return postForm(server.url('/cgi-bin/login'), { ...fields, token: form.token },
                  { cookie: form.cookie, ...headers });
}
