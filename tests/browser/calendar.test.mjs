// The calendar panel in a real browser (Debian's Chromium, headless) through
// lighttpd: events and a booking written with webmail-admin at times
// relative to now, a "Today" panel added from the add-panel page, set to a
// week, then to the bookings made to the user.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, signIn, submitAndWait } from './lib/browser.mjs';
import { startServer } from '../e2e/lib/server.mjs';

const DAY = 86400;
const HOUR = 3600;

let server;
let browser;
let context;

// The user's zone is the host's, UTC. Listings are by the user's day: start
// well away from midnight.
async function todayMidnight() {
  const left = DAY - (Math.floor(Date.now() / 1000) % DAY);
  if (left < 180) await new Promise((r) => setTimeout(r, (left + 1) * 1000));
  const now = Math.floor(Date.now() / 1000);
  return now - (now % DAY);
}

function addEvent(start, end, summary, more = []) {
  server.admin(['calendar', 'add', 'cora', '--start', `@${start}`, '--end', `@${end}`, '--summary', summary, ...more]);
}

before(async () => {
  server = await startServer();
  server.addUser('cora', 'calendar pass');
  const d = await todayMidnight();
  addEvent(d + 9.5 * HOUR, d + 9.75 * HOUR, 'Stand-up', ['--repeat', 'daily', '--until', `@${d + 3 * DAY + 10 * HOUR}`]);
  addEvent(d + 12 * HOUR, d + 13 * HOUR, 'Lunch <b>with</b> Dana', ['--location', 'Café Nord']);
  addEvent(d + 2 * DAY + 15 * HOUR, d + 2 * DAY + 16 * HOUR, 'Dentist');
  addEvent(d + 8 * DAY + 15 * HOUR, d + 8 * DAY + 16 * HOUR, 'Next week');
  addEvent(d + DAY + 11 * HOUR, d + DAY + 12 * HOUR, 'Design review',
    ['--calendar', 'booked', '--from', 'erin@example.org', '--to', 'cora@localhost', '--status', 'BAC']);
  browser = await launchBrowser();
  context = browser.context;
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function items(page, id) {
  return page.$$eval(`#panel-${id} .calendar-item .calendar-summary`, (s) => s.map((x) => x.textContent));
}

test('a calendar panel lists the days it is set to, and bookings', { timeout: 120000 }, async () => {
  const page = await context.newPage();
  page.on('dialog', (d) => d.accept());
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  await signIn(page, 'cora', 'calendar pass');

  await page.click('text=Add panel');
  await page.waitForURL(/cmd=showadd/);
  await submitAndWait(page, 'li[data-module="CALENDAR_TODAY"] button');
  await page.goto(server.url('/cgi-bin/deskview?cmd=show'));
  const id = await page.$eval('.panel[data-module="CALENDAR_TODAY"]', (p) => p.dataset.id);
  // Unconfigured: today only.
  assert.deepEqual(await items(page, id), ['Stand-up', 'Lunch <b>with</b> Dana']);
  assert.equal(await page.textContent(`#panel-${id} .calendar-location`), 'Café Nord');
  assert.equal(await page.$(`#panel-${id} .calendar-summary b`), null, 'texts are not markup');

  await page.click(`#panel-${id} a[title=Configure]`);
  await page.fill(`#recentday-${id}`, '7');
  await submitAndWait(page, `#panel-${id} .panel-config button[type=submit]`);
  await page.reload();
  assert.deepEqual(await items(page, id),
    ['Stand-up', 'Lunch <b>with</b> Dana', 'Stand-up', 'Stand-up', 'Dentist', 'Stand-up']);

  await page.click(`#panel-${id} a[title=Configure]`);
  assert.equal(await page.$eval(`#recentday-${id}`, (i) => i.value), '7');
  await page.selectOption(`#caltype-${id}`, '2');
  await submitAndWait(page, `#panel-${id} .panel-config button[type=submit]`);
  await page.reload();
  assert.deepEqual(await items(page, id), ['Design review']);
  assert.equal(await page.textContent(`#panel-${id} .calendar-status`), 'Accepted');
  assert.match(await page.textContent(`#panel-${id} .calendar-party`), /From\s+erin/);
  assert.equal(await page.getAttribute(`#panel-${id} .calendar-party span`, 'title'), 'erin@example.org');
});
