// The outbox on the page: deliveries Divera did not take wait in "Verlauf" with their
// attempts, last error and next attempt, can be sent now or discarded (after a
// question), and the overview's "Warteschlange" card turns amber while any waits and
// red when one was given up; the retry window is set on the Divera247 page.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { adminPageSuite, sampleConfig } from './harness.mjs';
import { nav, saveAndWait, text, toastText } from './pageops.mjs';

const suite = adminPageSuite();

const retrying = () => {
  const config = sampleConfig();
  config.divera = { ...config.divera, dry_run: false, retry_minutes: 15 };
  return config;
};

const busy = { status: 503, json: { success: false, message: 'Wartung' } };

// One ntfy alarm that the mapping "Leitstelle Feuer" sends; answers the reply's status and body.
async function alarm(service, title = 'FEUER 1') {
  const res = await fetch(service.origin + '/ntfy/alarm', {
    method: 'POST', headers: { authorization: 'Bearer tk_alarm', title, priority: '5' }, body: 'Halle 2',
  });
  return { status: res.status, body: await res.json() };
}

const queueRows = (page) => page.$$eval('#queueRows tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.innerText.trim())));

describe('queue', () => {
  test('a queued delivery shows on the overview and in the history, and "Jetzt senden" delivers it', async () => {
    const { service } = suite;
    await service.reset(retrying());
    service.divera.creates = busy;
    const sent = await alarm(service);
    assert.equal(sent.status, 202);
    assert.deepEqual(sent.body, { ok: true, queued: 1, results: [] });

    const { page } = await suite.open();
    await page.waitForFunction(() => document.getElementById('queueCount').textContent === '1');
    assert.ok(await page.locator('#queueTile.amber').count(), 'amber while one waits');
    assert.match(await text(page, '#queueNote'), /^· älteste seit \d+ s$/);

    await nav(page, 'Verlauf');
    await page.waitForFunction(() => document.querySelectorAll('#queueRows tr').length === 1);
    const [row] = await queueRows(page);
    assert.match(row[1], /^FEUER 1/);
    assert.equal(row[2], 'Leitstelle Feuer');
    assert.equal(row[3], '1');
    assert.match(row[4], /^Divera247 API HTTP 503: /);
    assert.match(row[5], /^\d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2}$/);
    assert.match(await text(page, '#queueSummary'), /^1 wartend · Wiederholen: 15 Min\.$/);
    await page.waitForSelector('#historyRows .badge.warn:text-is("In Warteschlange")');

    service.divera.creates = { json: { success: true, data: { id: 9 } } };
    await page.click('#queueRows button:text-is("Jetzt senden")');
    assert.equal(await toastText(page), 'Wird jetzt gesendet');
    await page.waitForSelector('#queueEmpty:not([hidden])', { timeout: 10000 });
    assert.equal(service.divera.requests.filter((r) => r.method === 'POST').length, 2);
    // The entry settles as delivered once its last delivery went out.
    await page.waitForSelector('#historyRows tr:first-child .badge.ok', { timeout: 10000 });
  });

  test('"Verwerfen" asks first; a delivery given up turns the overview card red', async () => {
    const { service } = suite;
    await service.reset(retrying());
    service.divera.creates = busy;
    assert.equal((await alarm(service, 'FEUER 2')).status, 202);
    assert.equal((await alarm(service, 'FEUER 3')).status, 202);

    const { page } = await suite.open();
    await nav(page, 'Verlauf');
    await page.waitForFunction(() => document.querySelectorAll('#queueRows tr').length === 2);
    const answers = [false, true];
    const asked = [];
    page.on('dialog', async (d) => { asked.push(d.message()); if (answers.shift()) await d.accept(); else await d.dismiss(); });
    await page.click('#queueRows tr:first-child button:text-is("Verwerfen")');
    assert.equal(await page.locator('#queueRows tr').count(), 2, 'kept when the question is declined');
    await page.click('#queueRows tr:first-child button:text-is("Verwerfen")');
    await page.waitForFunction(() => document.querySelectorAll('#queueRows tr').length === 1);
    assert.deepEqual(asked, Array(2).fill('Diese Zustellung verwerfen? Sie wird dann nie an Divera247 gesendet.'));
    assert.match((await queueRows(page))[0][1], /^FEUER 3/);

    // Divera refuses the other one for good: it leaves the queue and counts as lost.
    service.divera.creates = { status: 400, json: { success: false, message: 'kaputt' } };
    await page.click('#queueRows button:text-is("Jetzt senden")');
    await page.waitForSelector('#queueEmpty:not([hidden])', { timeout: 10000 });
    await nav(page, 'Übersicht');
    await page.waitForSelector('#queueTile.red', { timeout: 10000 });
    assert.equal(await text(page, '#queueCount'), '0');
    assert.equal(await text(page, '#queueNote'), '· 1 abgelaufen (24 h)');
  });

  test('the retry window is set on the Divera247 page', async () => {
    const { service } = suite;
    await service.reset(retrying());
    const ui = await suite.open();
    await nav(ui.page, 'Divera247');
    assert.equal(await ui.page.inputValue('#divRetry'), '15');
    assert.match(await text(ui.page, '#divRetry + .help'), /0 schaltet das Wiederholen aus/);
    await ui.page.fill('#divRetry', '0');
    await saveAndWait(ui);
    assert.equal((await service.stored()).divera.retry_minutes, undefined, 'absent means off');
    await ui.page.fill('#divRetry', '30');
    await saveAndWait(ui);
    assert.equal((await service.stored()).divera.retry_minutes, 30);
  });
});
