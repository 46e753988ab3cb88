// The forwarding page in a real browser (Debian's Chromium, headless) through
// lighttpd: sign in, save two addresses with a kept copy and a weekly window,
// land on the settings index, open the page again and see what was saved;
// then with the captcha on, a wrong answer shows the form again with what was
// typed and an error, and the right answer saves.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, signIn } from './lib/browser.mjs';
import { startServer } from '../e2e/lib/server.mjs';


let server;
let browser;
let context;
let home;

before(async () => {
  server = await startServer({ initArgs: ['--domain', 'example.com'] });
  server.addUser('carol', 'open sesame');
  home = server.admin(['user', 'show', 'carol']).match(/^home=(.*)$/m)[1];
  browser = await launchBrowser();
  context = browser.context;
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const forwardFile = () => fs.readFileSync(path.join(home, '.forward'), 'utf8');

// The answer to the page's "What is a + b?" question.
async function answer(page) {
  const question = await page.textContent('#captcha-question');
  const m = question.match(/(\d+)\s*([+-])\s*(\d+)/);
  assert.ok(m, `a sum or difference: ${question}`);
  return m[2] === '+' ? Number(m[1]) + Number(m[3]) : Number(m[1]) - Number(m[3]);
}

test('saving forwarding settings and seeing them again', { timeout: 120000 }, async () => {
  const page = await context.newPage();
  await page.goto(server.url('/cgi-bin/relayset'));
  // Not signed in: the sign-in page, then back to the forwarding page.
  await signIn(page, 'carol', 'open sesame', /\/relayset$/);
  assert.equal(await page.title(), 'Forwarding · Web Mail');
  assert.equal(await page.$$eval('input[name=mail]', (inputs) => inputs.length), 3);
  // The window settings stay hidden until asked for.
  assert.equal(await page.isVisible('#w_st_wday'), false);

  // The browser already refuses a value the program would drop.
  for (const [value, valid] of [['bob@host', false], ['no address', false], ['bob@example.org (work)', true]]) {
    await page.fill('#mail-2', value);
    assert.equal(await page.$eval('#mail-2', (input) => input.checkValidity()), valid, value);
  }
  await page.fill('#mail-2', '');

  await page.check('#useForward');
  await page.fill('#mail-0', 'dave@example.org');
  await page.fill('#mail-1', 'erin@example.net');
  await page.check('#hasBackup');
  await page.check('#date_enable');
  await page.check('#date_type_W');
  await page.check('#week_enable');
  await page.selectOption('#w_st_wday', '1');
  await page.selectOption('#w_ed_wday', '5');
  await page.check('#day_enable');
  // The browser's time pickers stand in for the hour and minute fields.
  await page.fill('#w_st_time', '22:00');
  await page.fill('#w_ed_time', '02:30');
  await Promise.all([page.waitForURL(/\/option\?m=1&saved=forward$/), page.click('#relayset-save')]);
  assert.equal(await page.title(), 'Settings · Web Mail');
  assert.equal(forwardFile(), '@T:W\tW1\t5\tD2200\t0230\ndave@example.org\nerin@example.net\ncarol@example.com\n');

  // Back to the forwarding page from the settings index.
  await Promise.all([page.waitForURL(/\/relayset$/), page.click('#option-relayset a')]);
  assert.equal(await page.isChecked('#useForward'), true);
  assert.equal(await page.inputValue('#mail-0'), 'dave@example.org');
  assert.equal(await page.inputValue('#mail-1'), 'erin@example.net');
  assert.equal(await page.inputValue('#mail-2'), '');
  assert.equal(await page.isChecked('#hasBackup'), true);
  assert.equal(await page.isChecked('#date_enable'), true);
  assert.equal(await page.isChecked('#date_type_W'), true);
  assert.equal(await page.isChecked('#week_enable'), true);
  assert.equal(await page.inputValue('#w_st_wday'), '1');
  assert.equal(await page.inputValue('#w_ed_wday'), '5');
  assert.equal(await page.isChecked('#day_enable'), true);
  assert.equal(await page.inputValue('#w_st_time'), '22:00');
  assert.equal(await page.inputValue('#w_ed_time'), '02:30');
  assert.equal(await page.isVisible('#w_st_wday'), true);
  await page.close();
});

test('the captcha question guards a save', { timeout: 120000 }, async () => {
  server.admin(['captcha', 'enable', 'RLYSET']);
  server.admin(['user', 'pref', 'carol', 'option.13', 'on']);
  const before = forwardFile();
  const page = await context.newPage();
  await page.goto(server.url('/cgi-bin/relayset'));
  assert.match(await page.textContent('#captcha-question'), /^What is /);

  // A wrong answer: the form again with what was typed, and the error.
  await page.fill('#mail-0', 'frank@example.org');
  await page.uncheck('#hasBackup');
  const right = await answer(page);
  await page.fill('#CaptAns', String(right + 1));
  await Promise.all([page.waitForURL(/\/relayset$/), page.click('#relayset-save')]);
  assert.equal(await page.getAttribute('#relay-error', 'data-code'), '3');
  assert.match(await page.textContent('#relay-error'), /answer to the security question was wrong/);
  assert.equal(await page.inputValue('#mail-0'), 'frank@example.org');
  assert.equal(await page.inputValue('#mail-1'), 'erin@example.net');
  assert.equal(await page.isChecked('#hasBackup'), false);
  assert.equal(await page.isChecked('#date_type_W'), true);
  assert.equal(await page.inputValue('#CaptAns'), '');
  assert.equal(forwardFile(), before);

  // The right answer to the new question saves.
  await page.fill('#CaptAns', String(await answer(page)));
  await Promise.all([page.waitForURL(/\/option\?m=1&saved=forward$/), page.click('#relayset-save')]);
  assert.equal(forwardFile(), '@T:W\tW1\t5\tD2200\t0230\nfrank@example.org\nerin@example.net\n');
  await page.close();
});
