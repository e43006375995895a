// The page "Zuordnungen": the mapping list and the mapping editor with its pickers
// and unit routes, in the browser against the real service and its catalog.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { adminPageSuite, sampleConfig } from './harness.mjs';
import { applyMapping, calls, cancelMapping, dirtyShown, loadCatalog, nav, openMapping, saveAndWait, text, toastIsError, toastText } from './pageops.mjs';

const suite = adminPageSuite();
const NO_CATALOG = 'Keine Stammdaten. Lade sie unter Divera247 oder trage IDs manuell ein.';

async function openWithCatalog() {
  const ui = await suite.open();
  await nav(ui.page, 'Divera247');
  await loadCatalog(ui.page);
  return ui;
}

describe('mapping list', () => {
  test('rows show name, source, condition and target as stored', async () => {
    const config = sampleConfig();
    config.mappings.push({ id: 'x', name: 'Sonder', enabled: true, source: 'gotify', target: 'Termin', message_regex: 'Übung', title_template: 't' });
    await suite.service.reset(config);
    const { page } = await suite.open();
    await nav(page, 'Zuordnungen');
    const rows = await page.$$eval('#mappingRows tr', (trs) => trs.map((tr) => [...tr.cells].slice(0, 5).map((td) => td.innerText.replace(/\n/g, '|'))));
    assert.deepEqual(rows, [
      ['⋮⋮', 'Leitstelle Feuer|leitstelle-feuer', 'ntfy', 'Kanal ^alarm$ · Titel FEUER · Prio ≥ 4', 'Alarmierung'],
      ['⋮⋮', 'Info an alle|info-news', 'webhook', 'immer', 'Mitteilung'],
      ['⋮⋮', 'uebung|uebung', 'any', 'immer', 'deaktiviert'],
      ['⋮⋮', 'Sonder|x', 'gotify', 'Meldung Übung', 'Termin'],
    ]);
    assert.equal(await page.locator('#mappingRows .badge.on').count(), 3);
    assert.equal(await text(page, '#metricMappings'), '3');
  });

  test('deleting asks first, then marks the page as changed and is stored on saving', async () => {
    const ui = await suite.open();
    const { page } = ui;
    await nav(page, 'Zuordnungen');
    const answers = [false, true];
    const asked = [];
    page.on('dialog', async (d) => { asked.push(d.message()); if (answers.shift()) await d.accept(); else await d.dismiss(); });
    const del = () => page.locator('#mappingRows tr').first().locator('button:text-is("Löschen")').click();
    await del();
    assert.equal(await page.locator('#mappingRows tr').count(), 3);
    assert.equal(await dirtyShown(page), false);
    await del();
    assert.deepEqual(asked, ['Zuordnung wirklich löschen?', 'Zuordnung wirklich löschen?']);
    assert.equal(await page.locator('#mappingRows tr').count(), 2);
    assert.equal(await text(page, '#metricMappings'), '1');
    assert.ok(await dirtyShown(page));
    assert.equal(calls(ui, 'PUT /ui/api/config').length, 0, 'nothing is sent before saving');
    await saveAndWait(ui);
    assert.deepEqual((await suite.service.stored()).mappings.map((m) => m.id), ['info-news', 'uebung']);
  });

  test('an empty list shows the hint', async () => {
    await suite.service.reset({ ...sampleConfig(), mappings: [] });
    const { page } = await suite.open();
    await nav(page, 'Zuordnungen');
    assert.equal(await text(page, '#mappingEmpty'), 'Noch keine Zuordnung vorhanden. Erstelle die erste Regel über „+ Zuordnung“.');
    assert.equal(await text(page, '#metricMappings'), '0');
  });
});

describe('vocabulary', () => {
  test('the source and target choices and the target labels are the service\'s words', async () => {
    const config = sampleConfig();
    config.mappings[0].target = 'Alarms'; // an alias in another letter case
    await suite.service.reset(config);
    // A rewritten vocabulary shows that the page keeps no list of its own.
    const { page } = await suite.open({
      beforeGoto: (p) => p.route('**/ui/api/vocabulary', async (route) => {
        const reply = await route.fetch();
        const doc = await reply.json();
        doc.sources.push({ word: 'mqtt', label: 'MQTT' });
        doc.targets.find((t) => t.word === 'news').label = 'Nachricht';
        doc.targets.push({ word: 'probe', aliases: ['probelauf'], label: 'Probe' });
        return route.fulfill({ response: reply, json: doc });
      }),
    });
    await nav(page, 'Zuordnungen');
    assert.deepEqual(await page.$$eval('#mappingRows .badge.on', (b) => b.map((x) => x.textContent)), ['Alarmierung', 'Nachricht']);

    await openMapping(page, 0);
    const choices = (sel) => page.$eval(sel, (s) => [...s.options].map((o) => `${o.value}=${o.text}`));
    assert.deepEqual(await choices('#mSource'), ['any=Beliebig', 'ntfy=ntfy', 'gotify=Gotify', 'webhook=Webhook', 'mqtt=MQTT']);
    assert.deepEqual(await choices('#mTarget'), ['alarm=Alarmierung', 'news=Nachricht', 'event=Termin', 'close=Alarm beenden', 'probe=Probe']);
    assert.deepEqual(await choices('#pvSource'), ['ntfy=ntfy', 'gotify=gotify', 'webhook=webhook', 'mqtt=mqtt']);
    assert.equal(await page.$eval('#mTarget', (s) => s.selectedIndex), -1, 'a stored alias selects no choice');
    await cancelMapping(page);
  });
});

describe('mapping editor', () => {
  test('a new mapping starts blank and is appended as a complete record', async () => {
    const ui = await suite.open();
    const { page } = ui;
    await openMapping(page, -1);
    assert.equal(await text(page, '#modalTitle'), 'Neue Zuordnung');
    assert.ok(await page.evaluate(() => document.body.classList.contains('modal-open')));
    const form = await page.evaluate(() => Object.fromEntries(
      ['mName', 'mId', 'mSource', 'mPriority', 'mChannel', 'mTarget', 'mNotifyType', 'mKeyword', 'mText', 'mAddress', 'manualGroups']
        .map((id) => [id, document.getElementById(id).value])));
    assert.deepEqual(form, { mName: '', mId: '', mSource: 'any', mPriority: '0', mChannel: '', mTarget: 'alarm', mNotifyType: '2', mKeyword: '{{.Title}}', mText: '{{.Message}}', mAddress: '{{.Address}}', manualGroups: '' });
    const flags = await page.$$eval('.checks input', (i) => i.map((x) => x.checked));
    assert.deepEqual(flags, [true, false, false, false, false, false]);
    assert.ok(await page.isChecked('#mEnabled'));
    assert.equal(await text(page, '#previewResult'), 'Noch nicht geprüft.');
    assert.equal(await page.isVisible('#routesBlock'), false);

    await page.fill('#mName', ' Leitstelle Gotify ');
    await page.fill('#mId', ' gotify-alarm ');
    await page.selectOption('#mSource', 'gotify');
    await page.fill('#mPriority', '');
    await page.fill('#mKeyword', ' {{.Title}} ');
    await applyMapping(page);
    assert.ok(await page.isHidden('#mappingModal'));
    assert.equal(await page.evaluate(() => document.body.classList.contains('modal-open')), false);
    assert.equal(await text(page, '#metricMappings'), '3');
    assert.ok(await dirtyShown(page));
    assert.equal(calls(ui, 'PUT /ui/api/config').length, 0, 'nothing is sent before saving');

    const sent = (await saveAndWait(ui)).mappings.at(-1);
    assert.deepEqual(sent, {
      id: 'gotify-alarm', name: 'Leitstelle Gotify', enabled: true, source: 'gotify', channel_regex: '', title_regex: '', message_regex: '',
      min_priority: 0, target: 'alarm', title_template: ' {{.Title}} ', text_template: '{{.Message}}', address_template: '{{.Address}}',
      notification_type: 2, clusters: [], cluster_routes: {}, groups: [], users: [], vehicles: [], send_push: true, send_sms: false,
      send_call: false, send_mail: false, send_pager: false, private_mode: false, extra: {},
    });
    assert.equal(await toastText(page), 'Konfiguration gespeichert');
    const stored = (await suite.service.stored()).mappings.at(-1);
    assert.deepEqual([stored.id, stored.name, stored.source, stored.title_template], ['gotify-alarm', 'Leitstelle Gotify', 'gotify', ' {{.Title}} ']);
  });

  test('required fields and a taken id keep the dialog open; the own id may stay', async () => {
    const ui = await suite.open();
    const { page } = ui;
    const cases = [
      { field: '#mName', value: '  ', message: 'Name, interne ID und Stichwort sind Pflichtfelder.' },
      { field: '#mId', value: '', message: 'Name, interne ID und Stichwort sind Pflichtfelder.' },
      { field: '#mKeyword', value: '', message: 'Name, interne ID und Stichwort sind Pflichtfelder.' },
      { field: '#mId', value: 'info-news', message: 'Diese interne ID ist bereits vergeben.' },
    ];
    for (const c of cases) {
      await openMapping(page, 0);
      await page.fill(c.field, c.value);
      await applyMapping(page);
      assert.equal(await toastText(page), c.message, `${c.field}=${c.value}`);
      assert.ok(await toastIsError(page));
      assert.ok(await page.isVisible('#mappingModal'));
      await cancelMapping(page);
    }
    assert.equal(await dirtyShown(page), false, 'cancelled edits change nothing');
    await openMapping(page, 0);
    assert.equal(await text(page, '#modalTitle'), 'Zuordnung bearbeiten');
    await page.fill('#mName', 'Leitstelle Feuer 2');
    await applyMapping(page);
    assert.ok(await page.isHidden('#mappingModal'));
    await saveAndWait(ui);
    assert.deepEqual((await suite.service.stored()).mappings.map((m) => [m.id, m.name]),
      [['leitstelle-feuer', 'Leitstelle Feuer 2'], ['info-news', 'Info an alle'], ['uebung', '']]);
  });

  test('closing with the cross drops edits made in the dialog', async () => {
    const ui = await suite.open();
    const { page } = ui;
    await openMapping(page, 1);
    await page.fill('#mName', 'verworfen');
    await page.check('#mSms');
    await page.click('.mhead button');
    assert.ok(await page.isHidden('#mappingModal'));
    assert.equal(await dirtyShown(page), false);
    const sent = await saveAndWait(ui);
    assert.equal(sent.mappings[1].name, 'Info an alle');
    assert.equal(sent.mappings[1].send_sms, false);
  });

  test('notification type 0 opens as 2; an alias target opens unselected and the service refuses the result', async () => {
    const config = sampleConfig();
    Object.assign(config.mappings[1], { notification_type: 0, target: 'alarms' });
    await suite.service.reset(config);
    const ui = await suite.open();
    const { page } = ui;
    await openMapping(page, 1);
    assert.equal(await page.inputValue('#mNotifyType'), '2');
    assert.equal(await page.$eval('#mTarget', (s) => s.selectedIndex), -1);
    await applyMapping(page);
    const sent = await saveAndWait(ui);
    assert.equal(sent.mappings[1].notification_type, 2);
    assert.equal(sent.mappings[1].target, '');
    assert.deepEqual(sent.mappings[1].extra, { priority: 1 }, 'members without a field keep their values');
    assert.equal(await toastText(page), 'Speichern fehlgeschlagen: mapping "info-news": unbekanntes ziel ""');
    assert.ok(await dirtyShown(page));
    assert.equal((await suite.service.stored()).mappings[1].target, 'alarms');
  });

  test('a pattern the service cannot compile is refused when saving', async () => {
    const ui = await suite.open();
    const { page } = ui;
    await openMapping(page, 0);
    await page.fill('#mChannel', '(');
    await applyMapping(page);
    await saveAndWait(ui);
    assert.match(await toastText(page), /^Speichern fehlgeschlagen: mapping "leitstelle-feuer": channel_regex ist kein gültiger regulärer Ausdruck: /);
    assert.ok(await toastIsError(page));
    assert.equal((await suite.service.stored()).mappings[0].channel_regex, '^alarm$');
  });
});

describe('catalog pickers and unit routes', () => {
  test('pickers list the service catalog, filter, tick and untick, and extra ids are added once', async () => {
    const ui = await openWithCatalog();
    const { page } = ui;
    await openMapping(page, 0); // groups [11, 40]; 40 is not in the catalog
    const labels = (kind) => page.$$eval(`#cat-${kind} .pick b`, (b) => b.map((x) => x.textContent));
    const ticked = (kind) => page.$$eval(`#cat-${kind} input:checked`, (i) => i.map((x) => Number(x.value)));
    assert.deepEqual(await labels('groups'), ['Atemschutz', 'Führungsgruppe', 'Maschinisten']);
    assert.deepEqual(await ticked('groups'), [11]);
    assert.deepEqual(await page.$$eval('#cat-persons .pick small', (s) => s.map((x) => x.textContent)), [
      'UCR-ID 501 · anna@example.org · Einheit: FF Musterstadt · Cluster-ID 101',
      'UCR-ID 502 · Einheit: FF Nachbarort · Cluster-ID 102',
    ]);
    assert.deepEqual(await page.$$eval('#cat-vehicles .pick small', (s) => s.map((x) => x.textContent)), [
      'ID 72 · Einheit: FF Nachbarort · Cluster-ID 102',
      'ID 71 · Florian Musterstadt 1/46-1 · Einheit: FF Musterstadt · Cluster-ID 101',
    ]);

    // Label, subtitle and id are searched, ignoring case.
    const searches = [['NACHBARORT', ['Führungsgruppe']], ['12', ['Maschinisten']], ['masch', ['Maschinisten']], ['nichts', []]];
    for (const [needle, expected] of searches) {
      await page.fill('#search-groups', needle);
      assert.deepEqual(await labels('groups'), expected, needle);
    }
    assert.equal(await text(page, '#cat-groups'), NO_CATALOG);
    await page.fill('#search-groups', 'masch');
    await page.check('#cat-groups input[value="12"]');
    await page.fill('#search-groups', '');
    await page.uncheck('#cat-groups input[value="11"]');
    await page.check('#cat-vehicles input[value="72"]');
    await page.fill('#manualGroups', '1, 2;3 x 0 -4 2');
    await page.fill('#manualPersons', '502 ,,; 7.5 9');
    await applyMapping(page);

    await saveAndWait(ui);
    const m = (await suite.service.stored()).mappings[0];
    assert.deepEqual(m.groups, [40, 12, 1, 2, 3]);
    assert.deepEqual(m.users, [502, 9]);
    assert.deepEqual(m.vehicles, [72]);
  });

  test('unticking removes a stored person id and reopening shows the ticks', async () => {
    const ui = await openWithCatalog();
    const { page } = ui;
    await openMapping(page, 1); // users [502]
    await page.uncheck('#cat-persons input[value="502"]');
    await page.check('#cat-persons input[value="501"]');
    await applyMapping(page);
    await openMapping(page, 1);
    assert.deepEqual(await page.$$eval('#cat-persons input:checked', (i) => i.map((x) => x.value)), ['501']);
    await cancelMapping(page);
    await saveAndWait(ui);
    assert.deepEqual((await suite.service.stored()).mappings[1].users, [501]);
  });

  test('without a catalog the pickers say so', async () => {
    const { page } = await suite.open();
    await openMapping(page, 0);
    for (const kind of ['groups', 'persons', 'vehicles']) assert.equal(await text(page, `#cat-${kind}`), NO_CATALOG);
  });

  test('unit routes: shown for unit-spanning alarms, edited per row, cleared when switched away', async () => {
    const ui = await openWithCatalog();
    const { page } = ui;
    await openMapping(page, 2); // notification_type 1, routes 101 → 2, 999 → 4
    await page.fill('#mName', 'Übung'); // stored without a name, which applying requires
    assert.ok(await page.isVisible('#routesBlock'));
    const rows = () => page.$$eval('#routeRows .rrow', (rs) => rs.map((r) => {
      const [unit, mode] = r.querySelectorAll('select');
      return [unit.options[unit.selectedIndex].text, mode.value];
    }));
    assert.deepEqual(await rows(), [['FF Musterstadt (ID 101)', '2'], ['ID 999', '4']]);
    assert.deepEqual(await page.$$eval('#routeRows .rrow:first-child select[data-f="unit"] option', (o) => o.map((x) => x.text)),
      ['Einheit wählen …', 'FF Musterstadt (ID 101)', 'FF Nachbarort (ID 102)']);

    await page.locator('#routeRows .rrow').nth(1).locator('select[data-f="unit"]').selectOption('102');
    await page.locator('#routeRows .rrow').nth(0).locator('select[data-f="mode"]').selectOption('3');
    assert.deepEqual(await rows(), [['FF Musterstadt (ID 101)', '3'], ['FF Nachbarort (ID 102)', '4']]);

    // Every catalog unit has a route now, so the page asks for an id.
    const prompts = [];
    page.on('dialog', async (d) => { prompts.push(d.message()); await d.accept(prompts.length === 1 ? ' 555 ' : ''); });
    await page.click('#addRouteBtn');
    await page.click('#addRouteBtn');
    assert.deepEqual(prompts, ['Divera247 Einheiten-ID eingeben:', 'Divera247 Einheiten-ID eingeben:']);
    assert.deepEqual(await rows(), [['FF Musterstadt (ID 101)', '3'], ['FF Nachbarort (ID 102)', '4'], ['ID 555', '2']]);
    await page.locator('#routeRows .rrow').nth(0).locator('select[data-f="unit"]').selectOption('');
    await applyMapping(page);
    await saveAndWait(ui);
    let m = (await suite.service.stored()).mappings[2];
    assert.deepEqual(m.cluster_routes, { 102: 4, 555: 2 });
    assert.deepEqual(m.clusters, [7]);

    await openMapping(page, 2);
    await page.locator('#routeRows .rrow').first().locator('button:text-is("Entfernen")').click();
    await page.click('#addRouteBtn'); // 102 is gone; the first catalog unit without a route is 101
    assert.deepEqual(await rows(), [['FF Musterstadt (ID 101)', '2'], ['ID 555', '2']]);
    await page.selectOption('#mNotifyType', '3');
    assert.equal(await page.isVisible('#routesBlock'), false);
    await applyMapping(page);
    await saveAndWait(ui);
    m = (await suite.service.stored()).mappings[2];
    assert.equal(m.cluster_routes, undefined, 'no routes are left to store');
    assert.equal(m.notification_type, 3);
  });

  test('with no routes the block says so', async () => {
    const { page } = await suite.open();
    await openMapping(page, -1);
    await page.selectOption('#mNotifyType', '1');
    assert.ok(await page.isVisible('#routesBlock'));
    assert.equal(await text(page, '#routeRows'), 'Noch keine Einheit ausgewählt.');
  });
});
