// Concurrent changes of one user's start page through lighttpd: every change
// is kept and the profile file stays well-formed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './lib/server.mjs';

let server;
let session;
let portalFile;

before(async () => {
  server = await startServer();
  server.addUser('ann');
  session = server.openSession('ann');
  const home = server.admin(['user', 'show', 'ann']).match(/^home=(.*)$/m)[1];
  portalFile = path.join(home, '.portal');
});

after(async () => {
  await server?.stop();
});

function deskview(fields) {
  return fetch(server.url('/cgi-bin/deskview'), {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded', cookie: session.cookie },
    body: new URLSearchParams([...fields, ['crumb', session.crumb]]).toString(),
  });
}

// Records of the file, each checked for the 40-field format (a file copied
// from the default and not yet rewritten may hold shorter records).
function records({ written = true } = {}) {
  const text = fs.readFileSync(portalFile, 'utf8');
  assert.ok(text.endsWith('\n'), 'the file ends with a line end');
  return text.slice(0, -1).split('\n').map((line) => {
    const fields = line.split('\t');
    if (written) assert.equal(fields.length, 40, `record: ${JSON.stringify(line)}`);
    assert.match(fields[0], /^-?\d+$/);
    return fields;
  });
}

async function all(requests) {
  const responses = await Promise.all(requests);
  for (const r of responses) {
    assert.equal(r.status, 200, `status ${r.status}`);
    await r.text();
  }
}

test('50 concurrent addpanel requests add exactly 50 panels', { timeout: 180000 }, async () => {
  await all([deskview([['cmd', 'show']])]);
  const before = records({ written: false }).length;
  await all(Array.from({ length: 50 }, (_, i) => deskview([['cmd', 'addpanel'], ['type', 'RSS_LISTER'], ['order', String(i)]])));
  const after = records();
  assert.equal(after.length, before + 50);
  assert.equal(new Set(after.map((f) => f[0])).size, after.length, 'ids are unique');
  const orders = after.filter((f) => f[1] === 'RSS_LISTER' && f[2] !== '0').map((f) => Number(f[2]));
  for (let i = 1; i < 50; i++) assert.ok(orders.includes(i), `the panel of order ${i} is there`);
});

test('concurrent setconf, setlayout and delpanel lose no change', { timeout: 180000 }, async () => {
  const ids = records().filter((f) => f[0] !== '0').map((f) => f[0]);
  assert.ok(ids.length >= 40);
  const toConfigure = ids.slice(0, 15);
  const toMove = ids.slice(15, 30);
  const toDelete = ids.slice(30, 40);
  await all([
    ...toConfigure.map((id) => deskview([['cmd', 'setconf'], ['lmid', id], ['rss_link', `https://example.org/${id}`]])),
    ...toMove.map((id) => deskview([['cmd', 'setlayout'], ['layout', 'ThreeColLayout'], ['lmid', id], ['order', '77'], ['x', '5']])),
    ...toDelete.map((id) => deskview([['cmd', 'delpanel'], ['lmid', id]])),
  ]);
  const byId = new Map(records().map((f) => [f[0], f]));
  for (const id of toConfigure) assert.equal(byId.get(id)?.[20], `rss_link=https://example.org/${id}`, `setconf of ${id}`);
  for (const id of toMove) {
    assert.equal(byId.get(id)?.[2], '77', `order of ${id}`);
    assert.equal(byId.get(id)?.[3], '5', `x of ${id}`);
  }
  for (const id of toDelete) assert.equal(byId.has(id), false, `${id} deleted`);
  assert.equal(byId.get('0')?.[1], 'ThreeColLayout');
});
