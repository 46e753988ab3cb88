// Accessibility check for the browser tests: runs axe-core (from the
// committed node_modules) inside the page the browser shows and reports the
// violations of the given impacts.
//
//   await expectAccessible(page, 'forward page at 375 px');
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// The violations of axe's WCAG A/AA rules (and its best practices) in the
// page as it is now, with the impacts asked for.
export async function axeViolations(page, { impacts = ['serious', 'critical'] } = {}) {
  // Evaluated rather than added as a <script>, so that pages of a browser
  // without script can be checked too. There the page's timers never fire;
  // axe then runs on timers made of promises, which still settle.
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) {
    const timersRun = await Promise.race([
      page.evaluate(() => new Promise((resolve) => { setTimeout(() => resolve(true), 0); })),
      new Promise((resolve) => { setTimeout(() => resolve(false), 1000); }),
    ]);
    if (!timersRun) {
      await page.evaluate(() => {
        const cancelled = new Set();
        let next = 1;
        window.setTimeout = (fn, _ms, ...args) => {
          const id = next++;
          Promise.resolve().then(() => { if (!cancelled.delete(id)) fn(...args); });
          return id;
        };
        window.clearTimeout = (id) => { cancelled.add(id); };
      });
    }
    await page.evaluate(`${axeSource}\n;0`);
  }
  const result = await page.evaluate(async () => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
    resultTypes: ['violations'],
  }));
  return result.violations.filter((v) => impacts.includes(v.impact));
}

// Fails with each violation's rule, help text and elements.
export async function expectAccessible(page, what, options) {
  const violations = await axeViolations(page, options);
  const report = violations.map((v) =>
    `${v.id} (${v.impact}): ${v.help}\n${v.nodes.map((n) => `    ${n.target.join(' ')}: ${n.failureSummary}`).join('\n')}`);
  assert.deepEqual(report, [], `${what}: accessibility violations\n${report.join('\n')}`);
}

// The serious and critical findings, one line each ("rule: element,
// element"), so an assertion message names what to fix.
export async function seriousViolations(page) {
  const violations = await axeViolations(page);
  return violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
