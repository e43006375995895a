// The rules for senders that repeat themselves on the admin page: the editor's section
// "Erweitert", the marks in the mapping list, which way the preview says a rule would
// go, the answer to unmatched messages under "Eingänge" and the cap's warning on the overview.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { adminPageSuite, sampleConfig } from './harness.mjs';
import { applyMapping, nav, openMapping, saveAndWait, text, toastIsError, toastText } from './pageops.mjs';

const suite = adminPageSuite();
const FIRING = '{{if eq .Raw.status "firing"}}ja{{end}}';

async function runPreview(page) {
  await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/api/preview'),
    page.click('#previewBtn'),
  ]);
  await page.waitForFunction(() => !document.getElementById('previewBtn').disabled);
  return { way: await page.locator('#previewWay:not([hidden])').textContent().catch(() => ''), result: await text(page, '#previewResult') };
}

describe('advanced rules', () => {
  test('the section edits condition, key, window, cap and Einsatznummer, and the list marks them', async () => {
    const ui = await suite.open();
    const { page } = ui;
    await openMapping(page, -1);
    assert.equal(await page.locator('#advancedBlock').evaluate((d) => d.open), false, 'closed while nothing is set');
    await page.fill('#mName', 'Alertmanager beenden');
    await page.fill('#mId', 'am-resolved');
    await page.selectOption('#mTarget', 'close');
    await page.click('#advancedBlock summary');
    await page.fill('#mCondition', '{{if eq .Raw.status "resolved"}}ja{{end}}');
    await applyMapping(page);
    assert.equal(await toastText(page), 'Zum Beenden wird ein Schlüssel benötigt.');
    assert.ok(await toastIsError(page));
    await page.fill('#mKeyTemplate', '{{.Raw.groupKey}}');
    await page.fill('#mRepeat', '600');
    await page.fill('#mMaxPerHour', '5');
    await page.fill('#mForeignId', 'AM-{{.Raw.commonLabels.alertname}}');
    await applyMapping(page);
    const sent = await saveAndWait(ui);
    const stored = sent.mappings.at(-1);
    assert.equal(stored.target, 'close');
    assert.equal(stored.condition_template, '{{if eq .Raw.status "resolved"}}ja{{end}}');
    assert.equal(stored.key_template, '{{.Raw.groupKey}}');
    assert.equal(stored.repeat_seconds, 600);
    assert.equal(stored.max_per_hour, 5);
    assert.equal(stored.foreign_id_template, 'AM-{{.Raw.commonLabels.alertname}}');
    const marks = await page.$$eval('#mappingRows tr:last-child .badge.mark', (b) => b.map((x) => x.textContent));
    assert.deepEqual(marks, ['Bedingung', 'Wiederholung 600 s', 'max. 5/h']);
    assert.equal(await page.locator('#mappingRows tr:first-child .badge.mark').count(), 0);
    assert.equal(await text(page, '#mappingRows tr:last-child td:nth-child(5)'), 'Alarm beenden');

    // Opened again, the section shows what is set.
    await openMapping(page, 3);
    assert.equal(await page.locator('#advancedBlock').evaluate((d) => d.open), true);
    assert.equal(await page.inputValue('#mRepeat'), '600');
  });

  test('the preview tells which way the rule would go', async () => {
    const config = sampleConfig();
    Object.assign(config.mappings[1], { condition_template: FIRING, key_template: '{{.Raw.groupKey}}', repeat_seconds: 600 });
    config.mappings.push({
      id: 'am-resolved', name: 'beenden', enabled: true, source: 'webhook', target: 'close',
      title_template: 't', text_template: 'Behoben', key_template: '{{.Raw.groupKey}}',
      condition_template: '{{if eq .Raw.status "resolved"}}ja{{end}}',
    });
    await suite.service.reset(config);
    const { page } = await suite.open();
    await openMapping(page, 1);
    await page.selectOption('#pvSource', 'webhook');
    await page.fill('#pvRaw', '{"status":"resolved","groupKey":"g"}');
    let shown = await runPreview(page);
    assert.equal(shown.way, 'Bedingung nicht erfüllt – die Regel greift nicht.');
    assert.equal(shown.result, 'Regel passt NICHT auf diese Testmeldung.');

    await page.fill('#pvRaw', '{"status":"firing","groupKey":"g"}');
    shown = await runPreview(page);
    assert.equal(shown.way, 'Würde senden.');
    assert.equal(JSON.parse(shown.result).News.title, 'Info: FEUER 2');

    // Raw data that is no JSON is caught on the page; nothing is asked of the service.
    await page.fill('#pvRaw', '{"status":');
    await page.click('#previewBtn');
    await page.waitForFunction(() => document.getElementById('previewResult').textContent.startsWith('Rohdaten sind kein gültiges JSON'));

    // A dry-run delivery marks the key as a real one would: now it would be held back.
    const reply = await fetch(`${suite.service.origin}/in/webhook/leitstelle?token=wh_2024`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"status":"firing","groupKey":"g","title":"FEUER 2"}',
    });
    assert.equal(reply.status, 200);
    await page.fill('#pvRaw', '{"status":"firing","groupKey":"g"}');
    shown = await runPreview(page);
    assert.match(shown.way, /^Würde unterdrückt: Wiederholung, erneut ab .* \(bis .*\)$/);

    await page.click('.mfoot button:text-is("Abbrechen")');
    await openMapping(page, 3);
    await page.selectOption('#pvSource', 'webhook');
    await page.fill('#pvRaw', '{"status":"resolved","groupKey":"g"}');
    shown = await runPreview(page);
    assert.equal(shown.way, 'Würde unterdrückt: Kein offener Alarm mit diesem Schlüssel');
    assert.deepEqual(JSON.parse(shown.result), { Alarm: { closed: true, report: 'Behoben' } });
  });
});

describe('unmatched messages and caps', () => {
  test('"Eingänge" chooses the answer to unmatched messages; a document without the member stays without', async () => {
    const ui = await suite.open();
    const { page } = ui;
    await nav(page, 'Eingänge');
    assert.equal(await page.inputValue('#unmatched'), 'error', 'a document without the member fails them');
    await page.fill('#ntfyRows .trow [data-f="key"] >> nth=0', '*');
    let sent = await saveAndWait(ui);
    assert.equal('unmatched' in sent.ingress, false);
    await page.selectOption('#unmatched', 'ignore');
    sent = await saveAndWait(ui);
    assert.equal(sent.ingress.unmatched, 'ignore');
    assert.equal((await suite.service.stored()).ingress.unmatched, 'ignore');
  });

  test('the overview warns of a mapping held back by its cap', async () => {
    const config = sampleConfig();
    config.mappings[1].max_per_hour = 1;
    await suite.service.reset(config);
    const { page } = await suite.open();
    assert.equal(await page.locator('#cappedCard').isHidden(), true);
    for (const n of [1, 2]) {
      const reply = await fetch(`${suite.service.origin}/in/webhook/leitstelle?token=wh_2024`, {
        method: 'POST', body: `Meldung ${n}`,
      });
      assert.equal(reply.status, 200);
    }
    await nav(page, 'Zuordnungen');
    await nav(page, 'Übersicht');
    await page.waitForSelector('#cappedCard:not([hidden])');
    assert.match(await text(page, '#cappedList'), /^info-news \(seit .*, wieder ab .*\) – weitere Zustellungen dieser Zuordnungen werden unterdrückt\.$/);
  });
});
