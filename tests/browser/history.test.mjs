// The "Verlauf" page: the accepted messages newest first with their outcome and
// rules, filters, older pages, the detail view with every Divera request, the live
// refresh, refused senders, the overview's cards, the journal settings, and sender
// text that stays text.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { adminPageSuite } from './harness.mjs';
import { nav, saveAndWait, text, toastText } from './pageops.mjs';

const suite = adminPageSuite();
const evilTitle = '<img src=x onerror=alert(1)>';
const evilMessage = `<script>window.__pwned=1</script>&amp;"'`;

// One ingress request as a sender makes it; answers the reply's status.
async function send(service, path, { headers = {}, body = '' } = {}) {
  const res = await fetch(service.origin + path, { method: 'POST', headers, body });
  await res.text();
  return res.status;
}

const webhook = (service, title, message = 'Text') => send(service, '/in/webhook/leitstelle?token=wh_2024', {
  headers: { 'content-type': 'application/json' }, body: JSON.stringify({ title, message }),
});

// Waits until the journal holds `count` entries in all.
async function journaled(service, count) {
  for (let i = 0; i < 200; i++) {
    const { json } = await service.api('GET', '/ui/api/journal?limit=200');
    if ((json.entries ?? []).length >= count) return json.entries;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`the journal did not reach ${count} entries`);
}

const rowTexts = (page) => page.$$eval('#historyRows tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.innerText.trim())));

async function openHistory(options) {
  const ui = await suite.open(options);
  await nav(ui.page, 'Verlauf');
  return ui;
}

describe('history', () => {
  // First in this file: the service's journal is empty only until a test sends something.
  test('an empty journal shows the empty state; the overview says there is nothing yet', async () => {
    const { page } = await suite.open();
    await page.waitForFunction(() => document.getElementById('lastEntry').textContent === 'Noch keine');
    assert.equal(await text(page, '#errors24h'), '0');
    await nav(page, 'Verlauf');
    await page.waitForSelector('#historyEmpty:not([hidden])');
    assert.equal(await text(page, '#historyEmpty'), 'Noch keine Meldungen im Verlauf.');
    assert.equal(await page.locator('#historyRows tr').count(), 0);
    assert.ok(await page.isHidden('#historyMore'));
    assert.equal(await text(page, '#refusedEmpty'), 'Keine abgewiesenen Anfragen.');
  });

  test('lists messages newest first with source, channel, title, outcome and rules; filters narrow the list', async () => {
    const { service } = suite;
    const before = (await journaled(service, 0)).length;
    assert.equal(await send(service, '/ntfy/alarm', { headers: { authorization: 'Bearer tk_alarm', title: 'FEUER 3', priority: '5' }, body: 'Halle 2' }), 200);
    assert.equal(await webhook(service, 'Info Übung'), 200);
    assert.equal(await send(service, '/ntfy/probe', { headers: { authorization: 'Bearer tk_fallback', title: 'Probealarm' }, body: 'x' }), 502);
    assert.equal(await send(service, '/ntfy/alarm?token=falsch', { body: 'x' }), 401);
    await journaled(service, before + 3);

    const { page } = await openHistory();
    await page.waitForFunction(() => document.querySelectorAll('#historyRows tr').length >= 3);
    const rows = (await rowTexts(page)).slice(0, 3);
    assert.deepEqual(rows.map((r) => r.slice(1)), [
      ['ntfy', 'probe', 'Probealarm', 'Keine Regel', '–'],
      ['Webhook', 'leitstelle', 'Info Übung', 'Dry-Run', 'Info an alle'],
      ['ntfy', 'alarm', 'FEUER 3', 'Dry-Run', 'Leitstelle Feuer'],
    ]);
    // The time in the browser's zone and German notation.
    assert.match(rows[0][0], /^\d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2}$/);
    const badge = page.locator('#historyRows tr').first().locator('.badge').last();
    assert.equal(await badge.getAttribute('class'), 'badge');
    assert.equal(await page.locator('#historyRows tr').nth(1).locator('.badge.dry').count(), 1);

    await page.selectOption('#hOutcome', 'no_match');
    await page.waitForFunction(() => [...document.querySelectorAll('#historyRows tr')].every((r) => r.innerText.includes('Keine Regel')));
    assert.ok((await rowTexts(page)).every((r) => r[4] === 'Keine Regel'));
    await page.selectOption('#hOutcome', '');
    await page.selectOption('#hSource', 'webhook');
    await page.waitForFunction(() => [...document.querySelectorAll('#historyRows tr')].every((r) => r.cells[1].innerText === 'Webhook'));
    await page.fill('#hSearch', 'übung');
    await page.waitForFunction(() => document.querySelectorAll('#historyRows tr').length === 1);
    assert.equal((await rowTexts(page))[0][3], 'Info Übung');
    await page.fill('#hSearch', 'gibt es nicht');
    await page.waitForSelector('#historyEmpty:not([hidden])');
    assert.equal(await text(page, '#historyEmpty'), 'Keine Meldung passt zu den Filtern.');

    // The refused sender, without its token.
    const refused = await page.$$eval('#refusedRows tr', (r) => r.map((x) => [...x.cells].map((c) => c.innerText)));
    assert.deepEqual(refused.map((r) => [r[0], r[1], r[2], r[4]]), [['ntfy', 'alarm', '1', '127.0.0.1']]);
    assert.equal((await page.content()).includes('falsch'), false);
  });

  test('"Ältere laden" appends the next page', async () => {
    const { service } = suite;
    const before = (await journaled(service, 0)).length;
    for (let i = 1; i <= 55; i++) assert.equal(await webhook(service, `Serie ${i}`), 200);
    await journaled(service, Math.min(before + 55, 200));
    const { page } = await openHistory();
    await page.waitForFunction(() => document.querySelectorAll('#historyRows tr').length === 50);
    assert.equal((await rowTexts(page))[0][3], 'Serie 55');
    assert.ok(await page.isVisible('#historyMore'));
    await page.click('#historyMore');
    await page.waitForFunction((n) => document.querySelectorAll('#historyRows tr').length === n, Math.min(before + 55, 100));
    const titles = (await rowTexts(page)).map((r) => r[3]);
    assert.equal(titles[50], 'Serie 5');
    assert.equal(new Set(titles).size, titles.length, 'no entry twice');
  });

  test('the detail view shows the message, each Divera request and its reply; sender text stays text', async () => {
    const { service } = suite;
    const cfg = await service.stored();
    cfg.divera.dry_run = false;
    await service.reset(cfg);
    const before = (await journaled(service, 0)).length;
    // The fake Divera knows no alarms path: the delivery fails with its 404.
    assert.equal(await webhook(service, evilTitle, evilMessage), 502);
    await journaled(service, before + 1);

    const { page } = await openHistory();
    await page.waitForFunction((t) => document.querySelector('#historyRows tr button')?.textContent === t, evilTitle);
    assert.equal((await rowTexts(page))[0][4], 'Fehler');
    await page.click('#historyRows tr:first-child button.link');
    await page.waitForSelector('#entryModal:not([hidden])');
    assert.equal(await text(page, '#entryTitle'), evilTitle);
    const body = await text(page, '#entryBody');
    assert.ok(body.includes(evilMessage), body);
    assert.ok(body.includes('POST /api/v2/news'), body);
    assert.ok(body.includes('HTTP 404'), body);
    assert.ok(body.includes('Divera247 API HTTP 404'), body);
    const blocks = await page.$$eval('#entryBody .result', (b) => b.map((x) => x.querySelector('div').textContent));
    assert.deepEqual(blocks, ['Nachricht', 'Empfangene Felder', 'Gesendet', 'Antwort']);
    const sent = JSON.parse(await page.locator('#entryBody .result').nth(2).locator('pre').textContent());
    assert.equal(sent.News.title, `Info: ${evilTitle}`);
    assert.match(body, /Dauer\s+[\d,]+ ms/);

    assert.equal(await page.locator('#entryBody img, #historyRows img, #entryBody script').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.keyboard.press('Escape');
    assert.ok(await page.isHidden('#entryModal'));

    // The overview counts the failure of the last 24 hours and shows it as the last message.
    await nav(page, 'Übersicht');
    await page.waitForFunction(() => document.querySelector('#lastEntry .badge')?.textContent === 'Fehler');
    assert.ok(Number(await text(page, '#errors24h')) >= 1);
  });

  test('refreshes every 5 seconds while shown', async () => {
    const { service } = suite;
    const { page } = await openHistory({ beforeGoto: (p) => p.clock.install() });
    await page.waitForFunction(() => document.querySelectorAll('#historyRows tr').length > 0);
    const count = (await journaled(service, 0)).length;
    assert.equal(await webhook(service, 'Nachzügler'), 200);
    await journaled(service, Math.min(count + 1, 200));
    assert.notEqual((await rowTexts(page))[0][3], 'Nachzügler', 'not before the refresh is due');
    await page.clock.fastForward(5000);
    await page.waitForFunction(() => document.querySelector('#historyRows tr td:nth-child(4)')?.innerText === 'Nachzügler');
    // Shown pages only: away from the page nothing is asked.
    await nav(page, 'Zuordnungen');
    const asked = suite.current.requests.filter((r) => r.path === '/ui/api/journal').length;
    await page.clock.fastForward(15000);
    assert.equal(suite.current.requests.filter((r) => r.path === '/ui/api/journal').length, asked);
  });

  test('the server page edits the journal settings and the metrics token', async () => {
    const { service } = suite;
    const ui = await suite.open();
    const { page } = ui;
    await nav(page, 'Server & Sicherheit');
    assert.ok(await page.isChecked('#journalEnabled'));
    assert.equal(await page.inputValue('#journalDays'), '30');
    assert.equal(await page.inputValue('#journalMax'), '100000');
    await page.fill('#journalDays', '0');
    await page.click('#saveBtn');
    await page.waitForSelector('#toast.show.err');
    assert.equal(await toastText(page), 'Speichern fehlgeschlagen: journal.retention_days muss zwischen 1 und 3650 liegen');

    await page.fill('#journalDays', '14');
    await page.uncheck('#journalEnabled');
    await page.fill('#metricsToken', ' prom-geheim ');
    const sent = await saveAndWait(ui);
    assert.deepEqual(sent.journal, { enabled: false, retention_days: 14, max_entries: 100000 });
    const stored = await service.stored();
    assert.deepEqual(stored.journal, { enabled: false, retention_days: 14, max_entries: 100000 });
    assert.equal(stored.server.metrics_token, 'prom-geheim');
    const metrics = await fetch(`${service.origin}/metrics`, { headers: { authorization: 'Bearer prom-geheim' } });
    assert.equal(metrics.status, 200);
    assert.match(await metrics.text(), /kestrune_ingress_requests_total\{outcome="dry_run",source="webhook"\} \d+/);
  });
});
