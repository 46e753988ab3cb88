// The forwarding page's checks in a real browser, at 1280 and 375 px, with
// the keyboard: refused addresses and impossible time windows are named
// beside their fields and nothing is saved, first by the page's own script
// and, in a browser without script, by the server with the same reasons; a
// save lands on the settings index, which says so; pages pass axe-core's
// serious and critical rules and keep no sideways scrolling.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, signIn } from './lib/browser.mjs';
import { expectAccessible } from './lib/axe.mjs';
import { startServer } from '../e2e/lib/server.mjs';

const WIDTHS = [1280, 375];
const ROWS = 6;

let server;
let withScript;
let withoutScript;
let home;

before(async () => {
  server = await startServer({ initArgs: ['--domain', 'example.com'] });
  server.addUser('dora', 'open sesame');
  home = server.admin(['user', 'show', 'dora']).match(/^home=(.*)$/m)[1];
  fs.appendFileSync(path.join(server.root, 'etc', 'qmxapp.conf'), `MAX_RELAYSET=${ROWS}\n`);
  withScript = await launchBrowser();
  withoutScript = await launchBrowser({ javaScriptEnabled: false });
  for (const browser of [withScript, withoutScript]) {
    const page = await browser.context.newPage();
    await page.goto(server.url('/cgi-bin/relayset'));
    await signIn(page, 'dora', 'open sesame', /\/relayset$/);
    await page.close();
  }
});

after(async () => {
  await withScript?.close();
  await withoutScript?.close();
  await server?.stop();
});

function readList() {
  try { return fs.readFileSync(path.join(home, '.forward'), 'utf8'); } catch { return undefined; }
}
function putList(text) {
  fs.rmSync(path.join(home, '.forward.old'), { force: true });
  if (text === undefined) fs.rmSync(path.join(home, '.forward'), { force: true });
  else fs.writeFileSync(path.join(home, '.forward'), text, { mode: 0o600 });
}

async function openForward(browser, width) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height: 900 });
  await page.goto(server.url('/cgi-bin/relayset'));
  return page;
}

async function expectNoSidewaysScroll(page, what) {
  const [content, view] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(content <= view, `${what}: ${content} px wide in a ${view} px window`);
}

// What assistive technology hears about a field: its aria-invalid and the
// text of the elements it is described by.
function described(page, selector) {
  return page.$eval(selector, (el) => ({
    invalid: el.getAttribute('aria-invalid') === 'true',
    text: (el.getAttribute('aria-describedby') ?? '').split(' ').filter(Boolean)
      .map((id) => document.getElementById(id)?.textContent.trim() ?? '').join(' '),
  }));
}

// Enter in the first address row: the form is sent unless the page stops it.
async function pressEnter(page) {
  await page.focus('#mail-0');
  await page.keyboard.press('Enter');
}

// The same, waiting for the page the form was sent to.
async function pressEnterAndWait(page) {
  const loaded = page.waitForEvent('load');
  await pressEnter(page);
  await loaded;
}

// Replaces a field's text by typing, as a user would.
async function typeInto(page, selector, text) {
  await page.focus(selector);
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
  if (text) await page.keyboard.type(text);
}

// Typed addresses and the reason each one gets; null: taken.
const LONG = `${'l'.repeat(188)}@example.org`;
const ADDRESSES = [
  ['山田@例え.jp', /characters that forwarding cannot use/],
  ['😀@example.org', /characters that forwarding cannot use/],
  ['a#b@example.org', /cannot begin with .* nor contain “#”/],
  [LONG, /longer than 127 characters/],
  ['x.y@localhost', null],
  ['x.y@localhost (again)', /already in an earlier row/],
];

for (const width of WIDTHS) {
  test(`refused addresses are named beside their fields, nothing is saved (${width} px)`, { timeout: 120000 }, async () => {
    putList('keep@example.org\n');
    const page = await openForward(withScript, width);
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.url()); });

    // Rows are named from 1 for screen readers.
    for (let i = 1; i <= ROWS; i++) assert.equal(await page.getByLabel(`Forward address ${i}`, { exact: true }).count(), 1);
    assert.equal(await page.getByLabel('Forward address 0', { exact: true }).count(), 0);
    await expectAccessible(page, `forward page at ${width} px`);
    await expectNoSidewaysScroll(page, 'forward page');

    for (const [i, [value, reason]] of ADDRESSES.entries()) {
      await typeInto(page, `#mail-${i}`, value);
      await page.keyboard.press('Tab');
      const heard = await described(page, `#mail-${i}`);
      if (reason) {
        assert.ok(heard.invalid, `${value} is marked`);
        assert.match(heard.text, reason, value);
      } else {
        assert.deepEqual(heard, { invalid: false, text: '' }, value);
      }
    }
    await expectAccessible(page, `forward page with refused rows at ${width} px`);
    await expectNoSidewaysScroll(page, 'forward page with refused rows');

    // Enter in a field: the page keeps the form and takes the focus to the
    // first refused field.
    await page.focus('#mail-4');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'mail-0');
    assert.deepEqual(posts, []);
    assert.equal(readList(), 'keep@example.org\n');

    // Mended rows lose their reasons; the save goes through.
    for (const i of [0, 1, 2, 3, 5]) await typeInto(page, `#mail-${i}`, '');
    for (const i of [0, 1, 2, 3, 5]) assert.deepEqual(await described(page, `#mail-${i}`), { invalid: false, text: '' });
    await page.focus('#mail-4');
    await Promise.all([page.waitForURL(/\/option\?m=1&saved=forward$/), page.keyboard.press('Enter')]);
    assert.equal(readList(), 'x.y@localhost\n');

    // The settings index says what happened, also after a reload.
    for (const step of ['saved', 'reloaded']) {
      if (step === 'reloaded') await page.reload();
      const notice = page.getByRole('status');
      assert.equal(await notice.textContent(), 'The forwarding settings were saved.', step);
      await expectAccessible(page, `settings index (${step}) at ${width} px`);
      await expectNoSidewaysScroll(page, `settings index (${step})`);
    }

    // Back on the forwarding page, after a reload too: the saved row.
    await page.focus('#option-relayset a');
    await Promise.all([page.waitForURL(/\/relayset$/), page.keyboard.press('Enter')]);
    await page.reload();
    assert.equal(await page.inputValue('#mail-0'), 'x.y@localhost');
    assert.equal(await page.inputValue('#mail-4'), '');
    await page.close();
  });

  test(`without script the server refuses the same addresses (${width} px)`, { timeout: 120000 }, async () => {
    putList('keep@example.org\n');
    const page = await openForward(withoutScript, width);
    for (const [i, [value]] of ADDRESSES.entries()) await typeInto(page, `#mail-${i}`, value);
    // A daily window set and then switched off comes back as it was left.
    await page.focus('#date_enable');
    await page.keyboard.press('Space');
    await page.focus('#date_type_D');
    await page.keyboard.press('Space');
    await typeInto(page, '#d_st_hour', '7');
    await typeInto(page, '#d_st_min', '5');
    await page.focus('#date_enable');
    await page.keyboard.press('Space');
    await pressEnterAndWait(page);

    assert.equal(await page.getAttribute('#relay-error', 'data-code'), '6');
    assert.match(await page.textContent('#relay-error'), /nothing was saved/);
    for (const [i, [value, reason]] of ADDRESSES.entries()) {
      assert.equal(await page.inputValue(`#mail-${i}`), value);
      const heard = await described(page, `#mail-${i}`);
      assert.equal(heard.invalid, reason !== null, value);
      if (reason) assert.match(heard.text, reason, value);
    }
    assert.equal(readList(), 'keep@example.org\n');
    assert.equal(await page.isChecked('#date_enable'), false);
    await page.focus('#date_enable');
    await page.keyboard.press('Space');
    assert.equal(await page.isChecked('#date_type_D'), true);
    assert.equal(await page.inputValue('#d_st_hour'), '07');
    assert.equal(await page.inputValue('#d_st_min'), '05');
    await expectAccessible(page, `forward page refused by the server at ${width} px`);
    await expectNoSidewaysScroll(page, 'forward page refused by the server');

    // The summary's link leads the keyboard to the first refused field.
    await page.focus('#relay-first-error');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'mail-0');
    await page.close();
  });

  test(`impossible time windows are refused beside their fields (${width} px)`, { timeout: 120000 }, async () => {
    putList('keep@example.org\n');
    const page = await openForward(withScript, width);
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.url()); });
    // The browser's pickers stand in for the number fields.
    assert.equal(await page.isVisible('#st_year'), false);
    await page.focus('#date_enable');
    await page.keyboard.press('Space');
    await page.focus('#date_type_A');
    await page.keyboard.press('Space');
    assert.equal(await page.isVisible('#st_date'), true);

    const setMoment = async (side, date, time) => {
      await page.focus(`#${side}_date`);
      await page.keyboard.type(date);
      await page.focus(`#${side}_time`);
      await page.keyboard.type(time);
      await page.keyboard.press('Tab');
    };
    // An end before its start.
    await setMoment('st', '12202026', '0830A');
    await setMoment('ed', '01052020', '0545P');
    assert.deepEqual(await described(page, '#ed_date'), { invalid: true, text: 'The end must come after the start.' });
    await pressEnter(page);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ed_date');

    // 31 February is no date.
    await setMoment('st', '02312026', '0830A');
    assert.deepEqual(await described(page, '#st_date'),
      { invalid: true, text: 'Enter a date that exists, with its year, month and day.' });

    // Empty daily hours.
    await page.focus('#date_type_D');
    await page.keyboard.press('Space');
    for (const id of ['#d_st_time', '#d_ed_time']) await page.fill(id, '');
    await pressEnter(page);
    assert.deepEqual(await described(page, '#d_st_time'), { invalid: true, text: 'Enter the start time: hour and minute.' });
    assert.deepEqual(await described(page, '#d_ed_time'), { invalid: true, text: 'Enter the end time: hour and minute.' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'd_st_time');

    // A weekly window with neither weekdays nor hours.
    await page.focus('#date_type_W');
    await page.keyboard.press('Space');
    for (const id of ['#week_enable', '#day_enable']) {
      if (await page.isChecked(id)) { await page.focus(id); await page.keyboard.press('Space'); }
    }
    await pressEnter(page);
    assert.deepEqual(await described(page, '#week_enable'), { invalid: true, text: 'Choose weekdays, hours or both.' });
    await expectAccessible(page, `window refused at ${width} px`);
    await expectNoSidewaysScroll(page, 'window refused');
    assert.deepEqual(posts, []);
    assert.equal(readList(), 'keep@example.org\n');

    // A window that exists is saved, and shown again after a reload.
    await page.focus('#date_type_A');
    await page.keyboard.press('Space');
    await setMoment('st', '12202026', '0830A');
    await setMoment('ed', '01052027', '0545P');
    assert.deepEqual(await described(page, '#ed_date'), { invalid: false, text: '' });
    await Promise.all([page.waitForURL(/\/option\?m=1&saved=forward$/), pressEnter(page)]);
    const [, start, end] = readList().match(/^@T:A(\d+)\t(\d+)\nkeep@example\.org\n$/) ?? [];
    assert.ok(start, readList());
    assert.equal(Number(end) - Number(start), ((16 * 24 + 9) * 60 + 15) * 60);
    await page.goto(server.url('/cgi-bin/relayset'));
    await page.reload();
    assert.equal(await page.inputValue('#st_date'), '2026-12-20');
    assert.equal(await page.inputValue('#st_time'), '08:30');
    assert.equal(await page.inputValue('#ed_date'), '2027-01-05');
    assert.equal(await page.inputValue('#ed_time'), '17:45');
    await page.close();
  });

  test(`without script the server refuses impossible windows (${width} px)`, { timeout: 120000 }, async () => {
    putList('keep@example.org\n');
    const page = await openForward(withoutScript, width);
    assert.equal(await page.isVisible('#st_date'), false);
    await page.focus('#date_enable');
    await page.keyboard.press('Space');
    await page.focus('#date_type_A');
    await page.keyboard.press('Space');
    const fields = { st_year: '2026', st_mon: '2', st_day: '31', st_hour: '8', st_min: '0',
      ed_year: '2020', ed_mon: '1', ed_day: '5', ed_hour: '17', ed_min: '45' };
    for (const [id, value] of Object.entries(fields)) await typeInto(page, `#${id}`, value);
    await pressEnterAndWait(page);
    assert.equal(await page.getAttribute('#relay-error', 'data-code'), '6');
    assert.deepEqual(await described(page, '#st_day'),
      { invalid: true, text: 'This date does not exist: the month has fewer days.' });
    assert.equal(await page.inputValue('#st_day'), '31');
    assert.equal(readList(), 'keep@example.org\n');

    // With a start that exists, the end before it is named.
    await typeInto(page, '#st_day', '20');
    await typeInto(page, '#st_mon', '12');
    await pressEnterAndWait(page);
    assert.deepEqual(await described(page, '#ed_year'), { invalid: true, text: 'The end must come after the start.' });
    assert.deepEqual(await described(page, '#st_year'), { invalid: false, text: '' });

    // Empty daily hours.
    await page.focus('#date_type_D');
    await page.keyboard.press('Space');
    for (const id of ['d_st_hour', 'd_st_min', 'd_ed_hour', 'd_ed_min']) await typeInto(page, `#${id}`, '');
    await pressEnterAndWait(page);
    assert.deepEqual(await described(page, '#d_st_hour'), { invalid: true, text: 'Enter the start time: hour and minute.' });
    assert.deepEqual(await described(page, '#d_ed_min'), { invalid: true, text: 'Enter the end time: hour and minute.' });
    await expectAccessible(page, `window refused by the server at ${width} px`);
    await expectNoSidewaysScroll(page, 'window refused by the server');
    assert.equal(readList(), 'keep@example.org\n');
    await page.close();
  });
}
