// "Regel prüfen" in the mapping editor: the real preview of the service for the
// working copy and the test message.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { adminPageSuite } from './harness.mjs';
import { calls, cancelMapping, dirtyShown, openMapping } from './pageops.mjs';

const suite = adminPageSuite();

// Presses "Regel prüfen" and returns the service's reply as the page received it.
async function runPreview(page) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/api/preview'),
    page.click('#previewBtn'),
  ]);
  await page.waitForFunction(() => !document.getElementById('previewBtn').disabled);
  return { status: response.status(), json: await response.json() };
}
const shown = (page) => page.locator('#previewResult').textContent();

describe('preview', () => {
  test('shows the payload, the no-match text or the error', async () => {
    const { page } = await suite.open();
    await openMapping(page, 0); // ntfy, channel ^alarm$, title FEUER, priority ≥ 4, groups 11 and 40

    const match = await runPreview(page);
    assert.equal(match.status, 200);
    assert.equal(match.json.kind, 'alarms');
    assert.equal(match.json.payload.Alarm.title, 'FEUER 2');
    assert.equal(await shown(page), JSON.stringify(match.json.payload, null, 2));

    await page.fill('#pvChannel', 'probe');
    const miss = await runPreview(page);
    assert.deepEqual(miss, { status: 200, json: { kind: '', matched: false, payload: null } });
    assert.equal(await shown(page), 'Regel passt NICHT auf diese Testmeldung.');

    await page.fill('#pvChannel', 'alarm');
    await page.fill('#mKeyword', '{{.Title');
    const broken = await runPreview(page);
    assert.equal(broken.status, 400);
    assert.equal(broken.json.matched, true);
    assert.match(broken.json.error, /^template: /);
    assert.equal(await shown(page), `Fehler: ${broken.json.error}`);
  });

  test('sends the working copy and the test message as typed, and applies nothing', async () => {
    const ui = await suite.open();
    const { page } = ui;
    await openMapping(page, 0);
    await page.fill('#mTitleRegex', ' BRAND ');
    await page.fill('#manualGroups', '8');
    await page.selectOption('#pvSource', 'webhook');
    await page.fill('#pvChannel', ' leitstelle ');
    await page.fill('#pvPriority', '');
    const reply = await runPreview(page);
    const { body } = calls(ui, 'POST /ui/api/preview').at(-1);
    assert.deepEqual(body.message, { source: 'webhook', channel: ' leitstelle ', title: 'FEUER 2', message: 'Rauchentwicklung in Gebäude', address: 'Musterstraße 1', priority: 0 });
    assert.equal(body.mapping.title_regex, 'BRAND');
    assert.deepEqual(body.mapping.groups, [11, 40, 8]);
    assert.equal(body.mapping.id, 'leitstelle-feuer');
    assert.equal(reply.json.matched, false, 'a webhook message does not match an ntfy mapping');
    await cancelMapping(page);
    assert.equal(await dirtyShown(page), false);
    assert.deepEqual((await suite.service.stored()).mappings[0].groups, [11, 40]);
  });

  test('the payload carries the picked recipients and the rendered templates', async () => {
    const { page } = await suite.open();
    await openMapping(page, 0);
    await page.fill('#mText', 'Einsatz: {{.Message}} (Prio {{.Priority}})');
    await page.fill('#manualGroups', '8');
    const { json } = await runPreview(page);
    assert.equal(json.payload.Alarm.text, 'Einsatz: Rauchentwicklung in Gebäude (Prio 5)');
    assert.equal(json.payload.Alarm.address, 'Musterstraße 1');
    assert.deepEqual(json.payload.Alarm.group, [11, 40, 8]);
    assert.equal(await shown(page), JSON.stringify(json.payload, null, 2));
  });
});
