// Bounded stress through lighttpd on 127.0.0.1: one user's start page gets a
// shuffled mix of page views, panel changes, module outputs and settings
// dumps, many at once. Every request answers as specified (the settings
// dumps, read meanwhile, are always whole), every change is kept, and the
// profile file is well-formed at the end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './lib/server.mjs';

const IN_FLIGHT = 16;
const PER_KIND = 20;  // changes of each kind; readers come on top
const DEADLINE_MS = 240000;

let server;
let session;
let portalFile;

before(async () => {
  server = await startServer();
  // A lived-in page with mail, so the page and deskfeed do real work.
  server.admin(['demo-seed', 'sam']);
  session = server.openSession('sam');
  const home = server.admin(['user', 'show', 'sam']).match(/^home=(.*)$/m)[1];
  portalFile = path.join(home, '.portal');
});

after(async () => {
  await server?.stop();
});

function request(program, fields, method = 'POST') {
  const form = new URLSearchParams([...fields, ['crumb', session.crumb]]).toString();
  const url = server.url(`/cgi-bin/${program}`) + (method === 'GET' ? `?${form}` : '');
  return fetch(url, {
    method,
    redirect: 'manual',
    headers: { cookie: session.cookie, ...(method === 'POST' ? { 'content-type': 'application/x-www-form-urlencoded' } : {}) },
    body: method === 'POST' ? form : undefined,
    signal: AbortSignal.timeout(60000),
  });
}

// The records of the file; each must have the 40 fields of a written record.
function records() {
  const text = fs.readFileSync(portalFile, 'utf8');
  assert.ok(text.endsWith('\n'), 'the profile ends with a line end');
  const rows = text.slice(0, -1).split('\n').map((line) => line.split('\t'));
  for (const f of rows) {
    assert.equal(f.length, 40, `malformed record ${JSON.stringify(f.join('\t'))}`);
    assert.match(f[0], /^-?\d+$/);
  }
  const ids = rows.map((f) => f[0]);
  assert.equal(new Set(ids).size, ids.length, 'panel ids are unique');
  return rows;
}

// A deterministic shuffle, so a failure can be replayed.
function shuffle(items, seed) {
  let s = seed >>> 0;
  const next = () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32);
  for (let i = items.length - 1; i > 0; i--) {
    const j = Math.floor(next() * (i + 1));
    [items[i], items[j]] = [items[j], items[i]];
  }
  return items;
}

async function runPool(jobs, limit) {
  const failures = [];
  let next = 0;
  async function worker() {
    while (next < jobs.length) {
      const job = jobs[next++];
      try {
        await job.run();
      } catch (err) {
        failures.push(`${job.name}: ${err.message}`);
      }
    }
  }
  await Promise.all(Array.from({ length: limit }, worker));
  return failures;
}

async function expectPage(res, what) {
  const body = await res.text();
  assert.equal(res.status, 200, `${what}: status ${res.status}`);
  assert.ok(body.trimEnd().endsWith('</html>'), `${what}: the page is complete`);
  return body;
}

test('mixed concurrent requests for one user lose nothing and answer as specified', { timeout: DEADLINE_MS + 60000 }, async () => {
  const started = Date.now();
  // Panels that the changes work on, made one by one beforehand.
  for (let i = 0; i < 3 * PER_KIND; i++) {
    await expectPage(await request('deskview', [['cmd', 'addpanel'], ['type', 'RSS_LISTER'], ['order', String(100 + i)]]), 'setup');
  }
  const byOrder = new Map(records().map((f) => [f[2], f[0]]));
  const ids = Array.from({ length: 3 * PER_KIND }, (_, i) => byOrder.get(String(100 + i)));
  assert.ok(ids.every(Boolean), 'the set-up panels are there');
  const toConfigure = ids.slice(0, PER_KIND);
  const toMove = ids.slice(PER_KIND, 2 * PER_KIND);
  const toDelete = ids.slice(2 * PER_KIND);

  const jobs = [];
  const add = (name, run) => jobs.push({ name, run });
  for (let i = 0; i < PER_KIND; i++) {
    add(`addpanel ${i}`, async () => expectPage(await request('deskview', [['cmd', 'addpanel'], ['type', 'MSG_LISTER'], ['order', String(5000 + i)]]), 'addpanel'));
    add(`setconf ${toConfigure[i]}`, async () =>
      expectPage(await request('deskview', [['cmd', 'setconf'], ['lmid', toConfigure[i]], ['rss_link', `https://example.org/feed/${i}`], ['extra', `v${i}`]]), 'setconf'));
    add(`setlayout ${toMove[i]}`, async () =>
      expectPage(await request('deskview', [['cmd', 'setlayout'], ['layout', 'ThreeColLayout'], ['lmid', toMove[i]], ['order', String(7000 + i)], ['x', String(i + 1)], ['width', '300']]), 'setlayout'));
    add(`delpanel ${toDelete[i]}`, async () => expectPage(await request('deskview', [['cmd', 'delpanel'], ['lmid', toDelete[i]]]), 'delpanel'));
    // Readers.
    add(`show ${i}`, async () => {
      const body = await expectPage(await request('deskview', [['cmd', 'show']], 'GET'), 'show');
      assert.match(body, /data-module="MSG_LISTER"/);
    });
    add(`deskfeed ${i}`, async () => {
      const res = await request('deskfeed', [['cmd', 'msg_list'], ['mbox', '@'], ['num', '5']], 'GET');
      const body = await res.text();
      assert.equal(res.status, 200);
      assert.equal((body.match(/class="msglist-item[ "]/g) ?? []).length, 5, 'five messages listed');
    });
    add(`getconf ${i}`, async () => {
      const res = await request('deskview', [['cmd', 'getconf'], ['showall', '1']], 'GET');
      const body = await res.text();
      assert.equal(res.status, 200);
      const lines = body.split('\n').filter((l) => l !== '');
      assert.ok(lines.length >= 2, 'the dump lists panels');
      for (const line of lines) {
        assert.equal(line.split('\t').length, 21, `dump line ${JSON.stringify(line)}`);
        assert.match(line, /^-?\d+\t/);
      }
    });
  }
  // Answers that are errors by design, mixed in.
  for (let i = 0; i < 3; i++) {
    add(`unknown cmd ${i}`, async () => {
      const res = await request('deskview', [['cmd', 'nosuch']], 'GET');
      assert.equal((await res.text()).trim().split('\n').pop(), 'Command not found!');
    });
    add(`deskfeed without mbox ${i}`, async () => {
      const res = await request('deskfeed', [['cmd', 'msg_list']], 'GET');
      assert.equal((await res.text()).trim().split('\n').pop(), 'No mbox parameter!');
    });
  }
  const failures = await runPool(shuffle(jobs, 20261212), IN_FLIGHT);
  assert.deepEqual(failures, [], 'every request answered as specified');
  assert.ok(Date.now() - started < DEADLINE_MS, 'the run stayed within its time bound');

  const final = records();
  const byId = new Map(final.map((f) => [f[0], f]));
  for (let i = 0; i < PER_KIND; i++) {
    assert.equal(final.filter((f) => f[1] === 'MSG_LISTER' && f[2] === String(5000 + i)).length, 1, `added panel ${i}`);
    const c = byId.get(toConfigure[i]);
    assert.deepEqual(c?.slice(20, 23), [`rss_link=https://example.org/feed/${i}`, `extra=v${i}`, ''], `setconf of ${toConfigure[i]}`);
    const m = byId.get(toMove[i]);
    assert.deepEqual([m?.[2], m?.[3], m?.[5]], [String(7000 + i), String(i + 1), '300'], `setlayout of ${toMove[i]}`);
    assert.equal(byId.has(toDelete[i]), false, `${toDelete[i]} deleted`);
  }
  assert.equal(byId.get('0')?.[1], 'ThreeColLayout');
  assert.doesNotMatch(server.output(), /AddressSanitizer|runtime error|LeakSanitizer/);
});
