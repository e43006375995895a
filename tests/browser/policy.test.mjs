// The admin page under its Content-Security-Policy: what the policy refuses is
// reported, so that every test of the suite fails on a violation.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { adminPageSuite } from './harness.mjs';

const suite = adminPageSuite();

describe('content security policy', () => {
  test('an injected inline script, style element or style attribute is refused and reported', async () => {
    const ui = await suite.open();
    const { page } = ui;
    const applied = await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__inline = 1';
      document.body.append(script);
      const style = document.createElement('style');
      style.textContent = '#pageTitle{color:rgb(255, 0, 0)}';
      document.head.append(style);
      document.getElementById('saveBtn').setAttribute('style', 'color:rgb(255, 0, 0)');
      const red = (id) => getComputedStyle(document.getElementById(id)).color === 'rgb(255, 0, 0)';
      return { script: window.__inline === 1, style: red('pageTitle'), attribute: red('saveBtn') };
    });
    assert.deepEqual(applied, { script: false, style: false, attribute: false });

    // Chromium logs each refusal itself, and the harness reports each violation event.
    const ours = () => ui.errors.filter((e) => e.startsWith('console: Content-Security-Policy: refused')).sort();
    const deadline = Date.now() + 5000;
    while (ours().length < 3 && Date.now() < deadline) await page.waitForTimeout(50);
    assert.deepEqual(ours(), [
      'console: Content-Security-Policy: refused script-src-elem inline',
      'console: Content-Security-Policy: refused style-src-attr inline',
      'console: Content-Security-Policy: refused style-src-elem inline',
    ]);
    const chromiums = ui.errors.filter((e) => / violates the following Content Security Policy directive /.test(e));
    assert.equal(chromiums.length, 3, ui.errors.join('\n'));
    assert.equal(ui.errors.length, 6, ui.errors.join('\n'));
    ui.errors.length = 0; // seen and expected; the suite's own check would fail on them
  });
});
