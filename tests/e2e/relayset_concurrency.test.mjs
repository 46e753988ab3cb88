// Concurrent saves of one account's forwarding through lighttpd: whatever
// the order, one complete list from one of the saves is left, in the file
// that matches its on/off flag, with the foreign control lines kept.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './lib/server.mjs';

const SAVES = 24;
const HEAD = '@A:auto reply\n@S:5\n';

let server;
let session;
let home;

before(async () => {
  server = await startServer({ initArgs: ['--domain', 'example.com'] });
  server.addUser('ann');
  session = server.openSession('ann');
  home = server.admin(['user', 'show', 'ann']).match(/^home=(.*)$/m)[1];
});

after(async () => {
  await server?.stop();
});

// Save number i: its own addresses, copy flag and daily window.
function saveFields(i, on) {
  const fields = [['action', 'update'], ['crumb', session.crumb]];
  if (on) fields.push(['useForward', '1']);
  if (i % 2) fields.push(['hasBackup', '1']);
  for (const k of ['a', 'b', 'c']) fields.push(['mail', `s${i}${k}@example.org`]);
  fields.push(['date_enable', 'T'], ['date_type', 'D'], ['d_st_hour', String(i % 24)], ['d_st_min', '0'],
    ['d_ed_hour', '23'], ['d_ed_min', '30']);
  return fields;
}

// The file content save i writes over a list that starts with HEAD.
function expected(i) {
  let text = `${HEAD}@T:D${String(i % 24).padStart(2, '0')}00\t2330\n`;
  for (const k of ['a', 'b', 'c']) text += `s${i}${k}@example.org\n`;
  if (i % 2) text += 'ann@example.com\n';
  return text;
}

function read(name) {
  try { return fs.readFileSync(path.join(home, name), 'utf8'); } catch { return undefined; }
}

async function saveAll(flags) {
  const responses = await Promise.all(flags.map((on, i) => fetch(server.url('/cgi-bin/relayset'), {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded', cookie: session.cookie },
    body: new URLSearchParams(saveFields(i, on)).toString(),
  })));
  for (const r of responses) {
    const body = await r.text();
    assert.equal(r.status, 303, `status ${r.status}: ${body}`);
    assert.equal(r.headers.get('location'), '/cgi-bin/option?m=1&saved=forward');
  }
}

// Exactly one list file, holding one save's complete list, under the name
// of that save's flag.
function assertOneCompleteList(flags) {
  const onText = read('.forward');
  const offText = read('.forward.old');
  assert.ok((onText === undefined) !== (offText === undefined),
    `exactly one list file: .forward=${JSON.stringify(onText)} .forward.old=${JSON.stringify(offText)}`);
  const text = onText ?? offText;
  const winner = flags.findIndex((_, i) => expected(i) === text);
  assert.ok(winner >= 0, `the list is one save's whole list: ${JSON.stringify(text)}`);
  assert.equal(flags[winner], onText !== undefined, 'the file name matches the flag of that save');
}

test(`${SAVES} concurrent saves with forwarding on leave one whole list`, { timeout: 180000 }, async () => {
  fs.writeFileSync(path.join(home, '.forward'), `${HEAD}@T:D0100\t0200\nold@example.org\n`, { mode: 0o600 });
  for (let round = 0; round < 3; round++) {
    const flags = Array.from({ length: SAVES }, () => true);
    await saveAll(flags);
    assertOneCompleteList(flags);
  }
});

test(`${SAVES} concurrent saves switching forwarding on and off leave one whole list`, { timeout: 180000 }, async () => {
  for (let round = 0; round < 3; round++) {
    const flags = Array.from({ length: SAVES }, (_, i) => (i + round) % 3 !== 0);
    await saveAll(flags);
    assertOneCompleteList(flags);
  }
  const errors = fs.existsSync(path.join(server.root, 'log', 'error.log'))
    ? fs.readFileSync(path.join(server.root, 'log', 'error.log'), 'utf8') : '';
  assert.equal(errors.includes('relayset'), false, errors);
});
