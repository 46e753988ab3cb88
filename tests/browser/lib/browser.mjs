// Debian's Chromium, headless, driven by playwright-core, for the browser
// tests: a fresh profile per launch, removed again by close().
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// Without the background-networking flags Chromium keeps trying hosts that
// this machine cannot reach.
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Resolves to { context, close }: a persistent browser context in a new
// profile directory (javaScriptEnabled: false for a browser without script).
export async function launchBrowser({ viewport = { width: 1280, height: 900 }, javaScriptEnabled = true } = {}) {
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'webmail-chromium-'));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    javaScriptEnabled,
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profileDir, { recursive: true, force: true });
    },
  };
}

// Signs in on the sign-in page the browser is on and waits for the page that
// follows (matching `next`).
export async function signIn(page, user, password, next = /deskview\?cmd=show/) {
  await page.fill('#user', user);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(next), page.click('button[type=submit]')]);
}

// Clicks a form's submit button and waits until the page the form posts to
// has loaded (a URL wait would return at once when the form posts to the
// page the browser is already on).
export async function submitAndWait(page, selector) {
  const loaded = page.waitForEvent('load');
  await page.click(selector);
  await loaded;
}
