// The admin page in headless Chromium against the in-memory admin API of harness.mjs.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { FakeAdmin, catalogReply, launchBrowser, openUI } from './harness.mjs';

let browser;
let current; // the page of the running test, checked for errors afterwards
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
afterEach(() => finish());

// Closes the current page and checks that it logged no error and asked for nothing unknown.
async function finish() {
  if (!current) return;
  const { ui, fake } = current;
  current = undefined;
  await ui.context.close();
  await fake.close();
  assert.deepEqual(ui.errors, [], 'console errors or uncaught exceptions');
  assert.deepEqual(fake.unexpected, [], 'requests the fake admin API does not know');
}

async function open(options = {}) {
  const fake = options.fake ?? new FakeAdmin();
  const ui = await openUI(browser, { ...options, baseURL: fake.origin, fake });
  current = { ui, fake };
  return { page: ui.page, fake };
}

const text = (page, sel) => page.locator(sel).innerText();
const toastText = (page) => page.locator('#toast.show').innerText();
const toastIsError = (page) => page.locator('#toast').evaluate((t) => t.classList.contains('err'));
const dirtyShown = (page) => page.locator('#dirtyNote').isVisible();
const nav = (page, label) => page.click(`#nav button:text-is("${label}")`);
const lastBody = (fake, key) => fake.calls(key).at(-1).body;

async function saveAndWait(page, fake) {
  const before = fake.calls('PUT /ui/api/config').length;
  await page.click('#saveBtn');
  await page.waitForFunction(() => !document.getElementById('saveBtn').disabled);
  assert.equal(fake.calls('PUT /ui/api/config').length, before + 1);
  return lastBody(fake, 'PUT /ui/api/config');
}

async function loadCatalog(page) {
  await page.click('#loadCatalogBtn');
  await page.waitForFunction(() => !document.getElementById('loadCatalogBtn').disabled);
}

async function openMapping(page, index) {
  await nav(page, 'Zuordnungen');
  if (index < 0) await page.click('#addMappingBtn');
  else await page.locator('#mappingRows tr').nth(index).locator('button:text-is("Bearbeiten")').click();
  await page.waitForSelector('#mappingModal:not([hidden])');
}

async function applyMapping(page) { await page.click('#applyMappingBtn'); }

describe('layout and navigation', () => {
  test('the sidebar switches pages, heading and active entry', async () => {
    const { page } = await open();
    assert.equal(await page.title(), 'Kestrune · Konfiguration');
    assert.equal(await text(page, '#pageTitle'), 'Übersicht');
    assert.ok(await page.isVisible('#page-overview'));
    const pages = [['Divera247', 'divera'], ['Eingänge', 'ingress'], ['Zuordnungen', 'mappings'], ['Server & Sicherheit', 'server'], ['Übersicht', 'overview']];
    for (const [label, id] of pages) {
      await nav(page, label);
      assert.equal(await text(page, '#pageTitle'), label);
      const visible = await page.$$eval('.page', (s) => s.filter((x) => !x.hidden).map((x) => x.id));
      assert.deepEqual(visible, [`page-${id}`]);
      assert.deepEqual(await page.$$eval('#nav button.active', (b) => b.map((x) => x.textContent)), [label]);
    }
  });

  test('below 900 pixels a drop-down replaces the sidebar', async () => {
    const { page } = await open({ viewport: { width: 390, height: 844 } });
    assert.equal(await page.isVisible('.side'), false);
    assert.ok(await page.isVisible('#pageSelect'));
    assert.deepEqual(await page.$$eval('#pageSelect option', (o) => o.map((x) => x.textContent)),
      ['Übersicht', 'Divera247', 'Eingänge', 'Zuordnungen', 'Server & Sicherheit']);
    await page.selectOption('#pageSelect', { label: 'Eingänge' });
    assert.ok(await page.isVisible('#page-ingress'));
    assert.equal(await page.isVisible('#page-overview'), false);
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.ok(await page.isVisible('.side'));
    assert.equal(await page.isVisible('#pageSelect'), false);
  });

  test('every path below /ui/ that serves the page works the same', async () => {
    const { page } = await open({ path: '/ui/zuordnungen/irgendwas?x=1' });
    assert.equal(await text(page, '#metricMappings'), '2');
  });
});

describe('configuration load and save', () => {
  test('loading fills the fields with their display defaults and counts enabled mappings', async () => {
    const fake = new FakeAdmin();
    Object.assign(fake.config.divera, { timeout_seconds: 0, ucr: 0, base_url: '', dry_run: false });
    Object.assign(fake.config.server, { listen: '', admin_username: '' });
    fake.config.ingress.allow_unauthenticated = true;
    const { page } = await open({ fake });
    const values = await page.evaluate(() => Object.fromEntries(
      ['divBase', 'divKey', 'divUcr', 'divTimeout', 'serverListen', 'adminUser'].map((id) => [id, document.getElementById(id).value])));
    assert.deepEqual(values, { divBase: '', divKey: 'dv-7Qx9-secret', divUcr: '', divTimeout: '15', serverListen: ':8080', adminUser: 'admin' });
    assert.equal(await page.isChecked('#divDry'), false);
    assert.equal(await page.isChecked('#allowUnauth'), true);
    assert.equal(await text(page, '#metricMappings'), '2');
    assert.equal(await dirtyShown(page), false);
    assert.equal(await page.getAttribute('#divKey', 'type'), 'password');
    assert.equal(await page.getAttribute('#divKey', 'autocomplete'), 'off');
  });

  test('a failed load names the error text or the HTTP status', async () => {
    const cases = [
      { reply: { status: 500, json: { error: 'config kaputt' } }, shown: 'config kaputt' },
      { reply: { status: 503, contentType: 'text/html', body: '<h1>Wartung</h1>' }, shown: 'HTTP 503' },
    ];
    for (const c of cases) {
      const fake = new FakeAdmin().on('GET /ui/api/config', () => c.reply);
      const { page } = await open({ fake, waitForLoad: false });
      await page.waitForSelector('#toast.show');
      assert.equal(await toastText(page), `Konfiguration konnte nicht geladen werden: ${c.shown}`, c.shown);
      assert.ok(await toastIsError(page));
      assert.equal(await text(page, '#metricMappings'), '–');
      // Without the stored document a save would replace it with empty fields and no mappings.
      await page.click('#saveBtn');
      assert.equal(await toastText(page), 'Speichern fehlgeschlagen: Die Konfiguration wurde nicht geladen.');
      await nav(page, 'Divera247');
      await page.click('#loadCatalogBtn');
      assert.equal(await toastText(page), 'Divera247: Die Konfiguration wurde nicht geladen.');
      assert.equal(fake.requests.filter((r) => r.path.startsWith('/ui/api/') && r.method !== 'GET' || r.path.endsWith('/catalog')).length, 0);
      await finish();
    }
  });

  test('saving collects the fields, sends JSON and takes the stored document back', async () => {
    const { page, fake } = await open();
    await nav(page, 'Divera247');
    await page.fill('#divBase', '  ');
    await page.fill('#divKey', '  neuer-key ');
    await page.fill('#divUcr', '42');
    await page.fill('#divTimeout', '');
    await page.uncheck('#divDry');
    assert.ok(await dirtyShown(page));
    await nav(page, 'Server & Sicherheit');
    await page.fill('#serverListen', ' :9090 ');
    await page.fill('#adminUser', ' chef ');

    const sent = await saveAndWait(page, fake);
    assert.equal(fake.calls('PUT /ui/api/config').at(-1).headers['content-type'], 'application/json');
    assert.deepEqual(sent.divera, { base_url: '', access_key: 'neuer-key', timeout_seconds: 15, dry_run: false, ucr: 42 });
    assert.deepEqual(sent.server, { listen: ':9090', admin_username: 'chef' });
    assert.equal(sent.mappings.length, 3);
    assert.equal(await toastText(page), 'Konfiguration gespeichert');
    assert.equal(await toastIsError(page), false);
    assert.equal(await dirtyShown(page), false);
    // The fake fills in the default base URL as the service does; the page shows it.
    assert.equal(await page.inputValue('#divBase'), 'https://app.divera247.com');
  });

  test('an empty or unreadable UCR field sends 0 and a timeout of 0 sends 15', async () => {
    const { page, fake } = await open();
    await nav(page, 'Divera247');
    await page.fill('#divUcr', '');
    await page.fill('#divTimeout', '0');
    const sent = await saveAndWait(page, fake);
    assert.equal(sent.divera.ucr, 0);
    assert.equal(sent.divera.timeout_seconds, 15);
  });

  test('a rejected save shows the server text and keeps the edits', async () => {
    const fake = new FakeAdmin().on('PUT /ui/api/config', () => ({ status: 400, json: { error: 'divera.timeout_seconds muss zwischen 1 und 300 liegen' } }));
    const { page } = await open({ fake });
    await nav(page, 'Divera247');
    await page.fill('#divTimeout', '301');
    await saveAndWait(page, fake);
    assert.equal(await toastText(page), 'Speichern fehlgeschlagen: divera.timeout_seconds muss zwischen 1 und 300 liegen');
    assert.ok(await toastIsError(page));
    assert.ok(await dirtyShown(page));
    assert.equal(await page.inputValue('#divTimeout'), '301');
  });

  test('an expired login is reported instead of passing as a successful save', async () => {
    const fake = new FakeAdmin()
      .on('PUT /ui/api/config', () => ({ status: 303, headers: { location: '/login' } }))
      .on('GET /login', () => ({ contentType: 'text/html; charset=utf-8', body: '<!doctype html><title>Kestrune Login</title>' }));
    await fake.listen();
    const { page } = await open({ fake });
    await nav(page, 'Divera247');
    await page.fill('#divKey', 'x');
    await saveAndWait(page, fake);
    assert.match(await toastText(page), /^Speichern fehlgeschlagen: Die Anmeldung ist abgelaufen/);
    assert.ok(await dirtyShown(page));
    assert.equal(await text(page, '#metricMappings'), '2');
  });

  test('the access key can be shown and hidden', async () => {
    const { page } = await open();
    await nav(page, 'Divera247');
    await page.click('#divKeyToggle');
    assert.equal(await page.getAttribute('#divKey', 'type'), 'text');
    assert.equal(await text(page, '#divKeyToggle'), 'Verbergen');
    await page.click('#divKeyToggle');
    assert.equal(await page.getAttribute('#divKey', 'type'), 'password');
    assert.equal(await text(page, '#divKeyToggle'), 'Anzeigen');
  });

  test('leaving with unsaved changes asks, leaving without does not', async () => {
    for (const edit of [false, true]) {
      const { page } = await open();
      if (edit) { await nav(page, 'Eingänge'); await page.check('#allowUnauth'); }
      let asked = false;
      page.on('dialog', async (d) => { asked = d.type() === 'beforeunload'; await d.dismiss(); });
      await page.close({ runBeforeUnload: true });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(asked, edit, edit ? 'dirty page must ask' : 'clean page must not ask');
      await finish();
    }
  });

  test('a short message disappears after 3.6 seconds and a new one replaces it', async () => {
    const fake = new FakeAdmin();
    const { page } = await open({ fake, beforeGoto: (p) => p.clock.install() });
    await saveAndWait(page, fake);
    assert.equal(await toastText(page), 'Konfiguration gespeichert');
    await page.clock.runFor(3000);
    await saveAndWait(page, fake);
    await page.clock.runFor(3500);
    assert.ok(await page.isVisible('#toast.show'), 'the second message restarts the timer');
    await page.clock.runFor(200);
    assert.equal(await page.locator('#toast.show').count(), 0);
  });
});

describe('token editors', () => {
  test('rows are collected by the rules for keyed and plain tokens', async () => {
    const { page, fake } = await open();
    await nav(page, 'Eingänge');
    assert.equal(await page.locator('#ntfyRows .trow').count(), 2);
    const add = (kind) => page.click(`[data-kind="${kind}"] button:text-is("+ Token hinzufügen")`);
    const fillLast = async (kind, key, token) => {
      const row = page.locator(`#${kind}Rows .trow`).last();
      if (key !== null) await row.locator('[data-f="key"]').fill(key);
      await row.locator('[data-f="token"]').fill(token);
    };
    await add('ntfy'); await fillLast('ntfy', ' alarm ', ' neu ');   // same topic as an earlier row: the later wins
    await add('ntfy'); await fillLast('ntfy', '', 'ohne-topic');     // dropped
    await add('ntfy'); await fillLast('ntfy', 'leer', '   ');        // dropped
    await page.locator('#webhookRows .trow').first().locator('button:text-is("Entfernen")').click();
    assert.equal(await text(page, '#webhookRows'), 'Noch kein Token.');
    await add('webhook'); await fillLast('webhook', '*', 'wh-all');
    await add('gotify'); await fillLast('gotify', null, '  ');
    await add('gotify'); await fillLast('gotify', null, ' G2 ');
    assert.ok(await dirtyShown(page));

    const sent = await saveAndWait(page, fake);
    assert.deepEqual(sent.ingress.ntfy_tokens, { '*': 'tk_fallback', alarm: 'neu' });
    assert.deepEqual(sent.ingress.webhook_tokens, { '*': 'wh-all' });
    assert.deepEqual(sent.ingress.gotify_tokens, ['AppTok1', 'G2']);
    assert.equal(sent.ingress.allow_unauthenticated, false);
    assert.equal(await page.locator('#ntfyRows .trow').count(), 2, 'rows are rebuilt from the stored document');
  });

  test('removing a row alone marks the page as changed', async () => {
    const { page, fake } = await open();
    await nav(page, 'Eingänge');
    await page.locator('#gotifyRows button:text-is("Entfernen")').click();
    assert.ok(await dirtyShown(page));
    assert.equal(await text(page, '#gotifyRows'), 'Noch kein Token.');
    assert.deepEqual((await saveAndWait(page, fake)).ingress.gotify_tokens, []);
  });
});

describe('catalog load', () => {
  test('without warnings: saves first, then shows counts, source and a green status', async () => {
    const { page, fake } = await open();
    await openMapping(page, -1);
    await page.fill('#mName', 'Neu');
    await page.fill('#mId', 'neu');
    await applyMapping(page);
    assert.ok(await dirtyShown(page));
    await nav(page, 'Divera247');
    await loadCatalog(page);

    const order = fake.requests.filter((r) => r.path.startsWith('/ui/api/') && r.method !== 'GET' || r.path.endsWith('/catalog')).map((r) => `${r.method} ${r.path}`);
    assert.deepEqual(order, ['PUT /ui/api/config', 'GET /ui/api/divera247/catalog']);
    assert.deepEqual(lastBody(fake, 'PUT /ui/api/config').mappings.map((m) => m.id), ['leitstelle-feuer', 'info-news', 'uebung', 'neu']);
    assert.deepEqual(await page.$$eval('.counters b', (b) => b.map((x) => x.textContent)), ['2', '3', '2', '2']);
    assert.equal(await text(page, '#catalogNotice'), 'Stammdaten geladen: 2 Einheiten, 3 Gruppen, 2 Personen, 2 Fahrzeuge. Personenquelle: v2 pull/all · cluster.consumer.');
    assert.equal(await page.locator('#catalogNotice.warn').count(), 0);
    assert.equal(await text(page, '#diveraStatus'), 'Verbindung OK');
    assert.equal(await page.getAttribute('#diveraDot', 'class'), 'dot ok');
    assert.equal(await toastText(page), 'Divera247-Stammdaten erfolgreich geladen');
    assert.equal(await toastIsError(page), false);
    assert.equal(await dirtyShown(page), false);
  });

  test('with warnings: grey status, warning notice and an error-style message', async () => {
    const warnings = ['Stammdaten für 1 von 2 Divera247-Einheiten konnten über v2 pull/all nicht geladen werden. Beispiele: B: x', 'zweiter Hinweis'];
    const reply = catalogReply({ warnings, diagnostics: {} });
    reply.catalog.vehicles = null;
    const fake = new FakeAdmin().on('GET /ui/api/divera247/catalog', () => ({ json: reply }));
    const { page } = await open({ fake });
    await nav(page, 'Divera247');
    await loadCatalog(page);
    assert.equal(await text(page, '#catalogNotice'),
      `Stammdaten geladen: 2 Einheiten, 3 Gruppen, 2 Personen, 0 Fahrzeuge. Hinweise: ${warnings.join(' | ')}`);
    assert.equal(await page.locator('#catalogNotice.warn').count(), 1);
    assert.equal(await text(page, '#diveraStatus'), 'Verbunden mit Hinweisen');
    assert.equal(await page.getAttribute('#diveraDot', 'class'), 'dot');
    assert.equal(await toastText(page), 'Divera247 geladen – mit Hinweisen');
    assert.ok(await toastIsError(page));
  });

  test('a failed save or catalog request turns the status red and keeps the old catalog', async () => {
    const cases = [
      { key: 'GET /ui/api/divera247/catalog', reply: { status: 400, json: { error: 'Divera247 access_key is empty', response: '', status_code: 0 } }, shown: 'Divera247 access_key is empty', catalogCalls: 1 },
      { key: 'PUT /ui/api/config', reply: { status: 400, json: { error: 'server.listen darf nicht leer sein' } }, shown: 'server.listen darf nicht leer sein', catalogCalls: 0 },
      { key: 'GET /ui/api/divera247/catalog', reply: { status: 502, body: 'Bad Gateway' }, shown: 'HTTP 502', catalogCalls: 1 },
    ];
    for (const c of cases) {
      const fake = new FakeAdmin().on(c.key, () => c.reply);
      const { page } = await open({ fake });
      await nav(page, 'Divera247');
      await page.fill('#divKey', 'geändert');
      await loadCatalog(page);
      assert.equal(fake.calls('GET /ui/api/divera247/catalog').length, c.catalogCalls, c.shown);
      assert.equal(await text(page, '#diveraStatus'), 'Fehler');
      assert.equal(await page.getAttribute('#diveraDot', 'class'), 'dot bad');
      assert.equal(await text(page, '#catalogNotice'), c.shown);
      assert.equal(await page.locator('#catalogNotice.warn').count(), 1);
      assert.equal(await toastText(page), `Divera247: ${c.shown}`);
      assert.ok(await toastIsError(page));
      assert.ok(await dirtyShown(page), 'dirty stays set after a failed load');
      assert.deepEqual(await page.$$eval('.counters b', (b) => b.map((x) => x.textContent)), ['0', '0', '0', '0']);
      await finish();
    }
  });
});

describe('mapping list', () => {
  test('rows show name, source, condition and target as stored', async () => {
    const fake = new FakeAdmin();
    fake.config.mappings.push({ id: 'x', name: 'Sonder', enabled: true, source: 'gotify', target: 'Termin', message_regex: 'Übung', title_template: 't' });
    const { page } = await open({ fake });
    await nav(page, 'Zuordnungen');
    const rows = await page.$$eval('#mappingRows tr', (trs) => trs.map((tr) => [...tr.cells].slice(0, 5).map((td) => td.innerText.replace(/\n/g, '|'))));
    assert.deepEqual(rows, [
      ['⋮⋮', 'Leitstelle Feuer|leitstelle-feuer', 'ntfy', 'Kanal ^alarm$ · Titel FEUER · Prio ≥ 4', 'Alarmierung'],
      ['⋮⋮', 'Info an alle|info-news', 'webhook', 'immer', 'Mitteilung'],
      ['⋮⋮', 'uebung|uebung', 'any', 'immer', 'deaktiviert'],
      ['⋮⋮', 'Sonder|x', 'gotify', 'Meldung Übung', 'Termin'],
    ]);
    assert.equal(await page.locator('#mappingRows .badge.on').count(), 3);
  });

  test('deleting asks first and then marks the page as changed', async () => {
    const { page, fake } = await open();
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
    assert.deepEqual((await saveAndWait(page, fake)).mappings.map((m) => m.id), ['info-news', 'uebung']);
  });

  test('an empty list shows the hint', async () => {
    const fake = new FakeAdmin();
    fake.config.mappings = null;
    const { page } = await open({ fake });
    await nav(page, 'Zuordnungen');
    assert.equal(await text(page, '#mappingEmpty'), 'Noch keine Zuordnung vorhanden. Erstelle die erste Regel über „+ Zuordnung“.');
    assert.equal(await text(page, '#metricMappings'), '0');
  });
});

describe('mapping editor', () => {
  test('a new mapping starts blank and is appended as a complete record', async () => {
    const { page, fake } = await open();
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
    assert.equal(fake.calls('PUT /ui/api/config').length, 0, 'nothing is sent before saving');

    const sent = (await saveAndWait(page, fake)).mappings.at(-1);
    assert.deepEqual(sent, {
      id: 'gotify-alarm', name: 'Leitstelle Gotify', enabled: true, source: 'gotify', channel_regex: '', title_regex: '', message_regex: '',
      min_priority: 0, target: 'alarm', title_template: ' {{.Title}} ', text_template: '{{.Message}}', address_template: '{{.Address}}',
      notification_type: 2, clusters: [], cluster_routes: {}, groups: [], users: [], vehicles: [], send_push: true, send_sms: false,
      send_call: false, send_mail: false, send_pager: false, private_mode: false, extra: {},
    });
  });

  test('required fields and a taken id keep the dialog open; the own id may stay', async () => {
    const { page, fake } = await open();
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
      await page.click('.mfoot button:text-is("Abbrechen")');
    }
    assert.equal(await dirtyShown(page), false, 'cancelled edits change nothing');
    await openMapping(page, 0);
    assert.equal(await text(page, '#modalTitle'), 'Zuordnung bearbeiten');
    await page.fill('#mName', 'Leitstelle Feuer 2');
    await applyMapping(page);
    assert.ok(await page.isHidden('#mappingModal'));
    const sent = await saveAndWait(page, fake);
    assert.deepEqual(sent.mappings.map((m) => [m.id, m.name]), [['leitstelle-feuer', 'Leitstelle Feuer 2'], ['info-news', 'Info an alle'], ['uebung', '']]);
  });

  test('closing with the cross drops edits made in the dialog', async () => {
    const { page, fake } = await open();
    await openMapping(page, 1);
    await page.fill('#mName', 'verworfen');
    await page.check('#mSms');
    await page.click('.mhead button');
    assert.ok(await page.isHidden('#mappingModal'));
    assert.equal(await dirtyShown(page), false);
    const sent = await saveAndWait(page, fake);
    assert.equal(sent.mappings[1].name, 'Info an alle');
    assert.equal(sent.mappings[1].send_sms, false);
  });

  test('notification type 0 opens as 2 and an alias target opens unselected', async () => {
    const fake = new FakeAdmin();
    Object.assign(fake.config.mappings[1], { notification_type: 0, target: 'alarms' });
    const { page } = await open({ fake });
    await openMapping(page, 1);
    assert.equal(await page.inputValue('#mNotifyType'), '2');
    assert.equal(await page.$eval('#mTarget', (s) => s.selectedIndex), -1);
    await applyMapping(page);
    const sent = await saveAndWait(page, fake);
    assert.equal(sent.mappings[1].notification_type, 2);
    assert.equal(sent.mappings[1].target, '');
    assert.deepEqual(sent.mappings[1].extra, { priority: 1 }, 'members without a field keep their values');
  });

  test('pickers filter, tick and untick, and extra ids are added once', async () => {
    const { page, fake } = await open();
    await nav(page, 'Divera247');
    await loadCatalog(page);
    await openMapping(page, 0); // groups [11, 40]; 40 is not in the catalog
    const labels = (kind) => page.$$eval(`#cat-${kind} .pick b`, (b) => b.map((x) => x.textContent));
    const ticked = (kind) => page.$$eval(`#cat-${kind} input:checked`, (i) => i.map((x) => Number(x.value)));
    assert.deepEqual(await labels('groups'), ['Atemschutz', 'Maschinisten', 'Führungsgruppe']);
    assert.deepEqual(await ticked('groups'), [11]);
    assert.deepEqual(await page.$$eval('#cat-persons .pick small', (s) => s.map((x) => x.textContent)), ['UCR-ID 501 · anna@example.org', 'UCR-ID 502']);
    assert.equal(await page.locator('#cat-vehicles .pick small').first().innerText(), 'ID 71 · Florian Musterstadt 1/46-1');

    // Label, subtitle and id are searched, ignoring case.
    const searches = [['NACHBARORT', ['Führungsgruppe']], ['12', ['Maschinisten']], ['masch', ['Maschinisten']], ['nichts', []]];
    for (const [needle, expected] of searches) {
      await page.fill('#search-groups', needle);
      assert.deepEqual(await labels('groups'), expected, needle);
    }
    assert.equal(await text(page, '#cat-groups'), 'Keine Stammdaten. Lade sie unter Divera247 oder trage IDs manuell ein.');
    await page.fill('#search-groups', 'masch');
    await page.check('#cat-groups input[value="12"]');
    await page.fill('#search-groups', '');
    await page.uncheck('#cat-groups input[value="11"]');
    await page.check('#cat-vehicles input[value="72"]');
    await page.fill('#manualGroups', '1, 2;3 x 0 -4 2');
    await page.fill('#manualPersons', '502 ,,; 7.5 9');
    await applyMapping(page);

    const m = (await saveAndWait(page, fake)).mappings[0];
    assert.deepEqual(m.groups, [40, 12, 1, 2, 3]);
    assert.deepEqual(m.users, [502, 9]);
    assert.deepEqual(m.vehicles, [72]);
  });

  test('unticking removes a stored person id and reopening shows the ticks', async () => {
    const { page, fake } = await open();
    await nav(page, 'Divera247');
    await loadCatalog(page);
    await openMapping(page, 1); // users [502]
    await page.uncheck('#cat-persons input[value="502"]');
    await page.check('#cat-persons input[value="501"]');
    await applyMapping(page);
    await openMapping(page, 1);
    assert.deepEqual(await page.$$eval('#cat-persons input:checked', (i) => i.map((x) => x.value)), ['501']);
    await page.click('.mfoot button:text-is("Abbrechen")');
    assert.deepEqual((await saveAndWait(page, fake)).mappings[1].users, [501]);
  });

  test('without a catalog the pickers say so', async () => {
    const { page } = await open();
    await openMapping(page, 0);
    for (const kind of ['groups', 'persons', 'vehicles']) {
      assert.equal(await text(page, `#cat-${kind}`), 'Keine Stammdaten. Lade sie unter Divera247 oder trage IDs manuell ein.');
    }
  });

  test('unit routes: shown for unit-spanning alarms, edited per row, cleared when switched away', async () => {
    const { page, fake } = await open();
    await nav(page, 'Divera247');
    await loadCatalog(page);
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
    let m = (await saveAndWait(page, fake)).mappings[2];
    assert.deepEqual(m.cluster_routes, { 102: 4, 555: 2 });
    assert.deepEqual(m.clusters, [7]);

    await openMapping(page, 2);
    await page.locator('#routeRows .rrow').first().locator('button:text-is("Entfernen")').click();
    await page.click('#addRouteBtn'); // 101 is free again and is taken first
    assert.deepEqual(await rows(), [['FF Musterstadt (ID 101)', '2'], ['ID 555', '2']]);
    await page.selectOption('#mNotifyType', '3');
    assert.equal(await page.isVisible('#routesBlock'), false);
    await applyMapping(page);
    m = (await saveAndWait(page, fake)).mappings[2];
    assert.deepEqual(m.cluster_routes, {});
    assert.equal(m.notification_type, 3);
  });

  test('with no routes the block says so', async () => {
    const { page } = await open();
    await openMapping(page, -1);
    await page.selectOption('#mNotifyType', '1');
    assert.ok(await page.isVisible('#routesBlock'));
    assert.equal(await text(page, '#routeRows'), 'Noch keine Einheit ausgewählt.');
  });
});

describe('preview', () => {
  test('shows the payload, the no-match text or the error', async () => {
    const payload = { Alarm: { title: 'FEUER 2', notification_type: 3, group: [11] } };
    const cases = [
      { reply: { json: { kind: 'alarms', matched: true, payload } }, shown: JSON.stringify(payload, null, 2) },
      { reply: { json: { kind: '', matched: false, payload: null } }, shown: 'Regel passt NICHT auf diese Testmeldung.' },
      { reply: { status: 400, json: { error: 'template: title:1: unclosed action', matched: true } }, shown: 'Fehler: template: title:1: unclosed action' },
    ];
    const fake = new FakeAdmin();
    const { page } = await open({ fake });
    await openMapping(page, 0);
    for (const c of cases) {
      fake.on('POST /ui/api/preview', () => c.reply);
      await page.click('#previewBtn');
      await page.waitForFunction(() => !document.getElementById('previewBtn').disabled);
      assert.equal(await page.locator('#previewResult').textContent(), c.shown);
    }
  });

  test('sends the working copy and the test message as typed', async () => {
    const fake = new FakeAdmin();
    const { page } = await open({ fake });
    await openMapping(page, 0);
    await page.fill('#mTitleRegex', ' BRAND ');
    await page.fill('#manualGroups', '8');
    await page.selectOption('#pvSource', 'webhook');
    await page.fill('#pvChannel', ' leitstelle ');
    await page.fill('#pvPriority', '');
    await page.click('#previewBtn');
    await page.waitForFunction(() => !document.getElementById('previewBtn').disabled);
    const body = lastBody(fake, 'POST /ui/api/preview');
    assert.deepEqual(body.message, { source: 'webhook', channel: ' leitstelle ', title: 'FEUER 2', message: 'Rauchentwicklung in Gebäude', address: 'Musterstraße 1', priority: 0 });
    assert.equal(body.mapping.title_regex, 'BRAND');
    assert.deepEqual(body.mapping.groups, [11, 40, 8]);
    assert.equal(body.mapping.id, 'leitstelle-feuer');
    // A preview is no apply: the stored list stays as it was.
    await page.click('.mfoot button:text-is("Abbrechen")');
    assert.equal(await dirtyShown(page), false);
  });
});

describe('escaping', () => {
  const evil = `<img src=x onerror="window.__pwned=1">'&amp;`;
  test('markup in names, ids, tokens, catalog labels and warnings stays literal text', async () => {
    const fake = new FakeAdmin();
    const m = fake.config.mappings[0];
    Object.assign(m, { name: evil, id: `id"><b>x`, source: evil, channel_regex: evil, title_regex: "", min_priority: 0, target: evil, cluster_routes: { [evil]: 2 }, notification_type: 1 });
    fake.config.ingress.ntfy_tokens = { [evil]: `"><script>window.__pwned=2</script>` };
    const reply = catalogReply({ warnings: [evil] });
    reply.catalog.groups[0].label = evil;
    reply.catalog.persons[0].subtitle = evil;
    reply.catalog.units[0].label = evil;
    reply.diagnostics.person_source = evil;
    fake.on('GET /ui/api/divera247/catalog', () => ({ json: reply }));
    const { page } = await open({ fake });

    await nav(page, 'Zuordnungen');
    const cells = await page.$$eval('#mappingRows tr:first-child td', (td) => td.map((x) => x.innerText));
    assert.equal(cells[1], `${evil}\nid"><b>x`);
    assert.equal(cells[2], evil);
    assert.equal(cells[3], `Kanal ${evil}`);
    assert.equal(cells[4], evil);
    await nav(page, 'Eingänge');
    const row = page.locator('#ntfyRows .trow').first();
    assert.equal(await row.locator('[data-f="key"]').inputValue(), evil);
    assert.equal(await row.locator('[data-f="token"]').inputValue(), `"><script>window.__pwned=2</script>`);
    await nav(page, 'Divera247');
    await loadCatalog(page);
    assert.ok((await text(page, '#catalogNotice')).endsWith(`Personenquelle: ${evil}. Hinweise: ${evil}`));
    await openMapping(page, 0);
    assert.equal(await page.locator('#cat-groups .pick b').first().textContent(), evil);
    assert.ok((await page.locator('#cat-persons .pick small').first().textContent()).endsWith(evil));
    assert.equal(await page.locator('#routeRows select[data-f="unit"]').first().evaluate((s) => s.options[s.selectedIndex].text), `ID ${evil}`);

    assert.equal(await page.locator('img, script:not(:first-of-type), #mappingRows b b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // Values round-trip unchanged when saved.
    await page.click('.mfoot button:text-is("Abbrechen")');
    const sent = await saveAndWait(page, fake);
    assert.equal(sent.mappings[0].name, evil);
    assert.deepEqual(sent.ingress.ntfy_tokens, { [evil]: `"><script>window.__pwned=2</script>` });
  });
});
