// Loading and saving the configuration and the token editors, in the browser
// against the real service.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { adminPageSuite, sampleConfig } from './harness.mjs';
import { apiCalls, calls, dirtyShown, nav, saveAndWait, text, toastIsError, toastText } from './pageops.mjs';

const suite = adminPageSuite();
const fieldValues = (page) => page.evaluate(() => Object.fromEntries(
  ['divBase', 'divKey', 'divUcr', 'divTimeout', 'serverListen', 'adminUser'].map((id) => [id, document.getElementById(id).value])));

describe('configuration load and save', () => {
  test('loading fills the fields from the stored document and counts enabled mappings', async () => {
    const { service } = suite;
    const config = sampleConfig();
    Object.assign(config.divera, { ucr: 0, dry_run: false });
    config.ingress.allow_unauthenticated = true;
    await service.reset(config);
    const { page } = await suite.open();
    assert.deepEqual(await fieldValues(page), {
      divBase: service.divera.origin, divKey: 'dv-7Qx9-secret', divUcr: '', divTimeout: '15', serverListen: service.listen, adminUser: 'admin',
    });
    assert.equal(await page.isChecked('#divDry'), false);
    assert.equal(await page.isChecked('#allowUnauth'), true);
    assert.equal(await text(page, '#metricMappings'), '2');
    assert.equal(await dirtyShown(page), false);
    assert.equal(await page.getAttribute('#divKey', 'type'), 'password');
    assert.equal(await page.getAttribute('#divKey', 'autocomplete'), 'off');
  });

  test('members the service never leaves empty still show their display defaults', async () => {
    // The service fills in the timeout, the listen address and the user name before
    // it stores a document, so only a rewritten reply can show the page empty ones.
    const { page } = await suite.open({
      beforeGoto: (p) => p.route('**/ui/api/config', async (route) => {
        if (route.request().method() !== 'GET') return route.fallback();
        const reply = await route.fetch();
        const doc = await reply.json();
        Object.assign(doc.divera, { timeout_seconds: 0, base_url: '' });
        Object.assign(doc.server, { listen: '', admin_username: '' });
        return route.fulfill({ response: reply, json: doc });
      }),
    });
    const values = await fieldValues(page);
    assert.deepEqual([values.divBase, values.divTimeout, values.serverListen, values.adminUser], ['', '15', ':8080', 'admin']);
  });

  test('a failed load names the error text or the HTTP status and blocks saving', async () => {
    // The service always answers GET /ui/api/config with the document, so the failures are rewritten replies.
    const cases = [
      { reply: { status: 500, json: { error: 'config kaputt' } }, shown: 'config kaputt' },
      { reply: { status: 503, contentType: 'text/html', body: '<h1>Wartung</h1>' }, shown: 'HTTP 503' },
    ];
    for (const c of cases) {
      const ui = await suite.open({
        waitForLoad: false,
        beforeGoto: (p) => p.route('**/ui/api/config', (route) => route.fulfill(c.reply)),
      });
      const { page } = ui;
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
      assert.deepEqual(apiCalls(ui), ['GET /ui/api/config']);
      await suite.finish();
    }
  });

  test('saving collects the fields, sends JSON and shows the stored document', async () => {
    const { service } = suite;
    const ui = await suite.open();
    const { page } = ui;
    await nav(page, 'Divera247');
    await page.fill('#divBase', '  ');
    await page.fill('#divKey', '  neuer-key ');
    await page.fill('#divUcr', '42');
    await page.fill('#divTimeout', '');
    await page.uncheck('#divDry');
    assert.ok(await dirtyShown(page));
    await nav(page, 'Server & Sicherheit');
    await page.fill('#serverListen', ' :9090 ');

    const sent = await saveAndWait(ui);
    assert.equal(calls(ui, 'PUT /ui/api/config').at(-1).headers['content-type'], 'application/json');
    assert.deepEqual(sent.divera, { base_url: '', access_key: 'neuer-key', timeout_seconds: 15, dry_run: false, ucr: 42 });
    assert.deepEqual(sent.server, { listen: ':9090', admin_username: 'admin' });
    assert.equal(sent.mappings.length, 3);
    assert.equal(await toastText(page), 'Konfiguration gespeichert');
    assert.equal(await toastIsError(page), false);
    assert.equal(await dirtyShown(page), false);
    // The service fills in the default base URL; the page shows what was stored.
    const stored = await service.stored();
    assert.equal(stored.divera.base_url, 'https://app.divera247.com');
    assert.deepEqual({ ...stored.divera, base_url: '' }, sent.divera);
    assert.equal(stored.server.listen, ':9090');
    assert.equal(await page.inputValue('#divBase'), 'https://app.divera247.com');
  });

  test('an empty UCR field stores none and a timeout of 0 sends 15', async () => {
    const { service } = suite;
    const ui = await suite.open();
    await nav(ui.page, 'Divera247');
    await ui.page.fill('#divUcr', '');
    await ui.page.fill('#divTimeout', '0');
    const sent = await saveAndWait(ui);
    assert.equal(sent.divera.ucr, 0);
    assert.equal(sent.divera.timeout_seconds, 15);
    const stored = await service.stored();
    assert.equal(stored.divera.ucr, undefined);
    assert.equal(stored.divera.timeout_seconds, 15);
  });

  test('a save the service rejects shows its German message and keeps the edits', async () => {
    const cases = [
      { page: 'Divera247', field: '#divTimeout', value: '301', message: 'divera.timeout_seconds muss zwischen 1 und 300 liegen' },
      { page: 'Server & Sicherheit', field: '#serverListen', value: '  ', message: 'server.listen darf nicht leer sein' },
      { page: 'Server & Sicherheit', field: '#adminUser', value: '', message: 'server.admin_username darf nicht leer sein' },
      { page: 'Server & Sicherheit', field: '#timeZone', value: 'Mars/Olympus', message: 'server.time_zone: unbekannte Zeitzone "Mars/Olympus"' },
    ];
    for (const c of cases) {
      const ui = await suite.open();
      const { page } = ui;
      await nav(page, c.page);
      await page.fill(c.field, c.value);
      await saveAndWait(ui);
      assert.equal(await toastText(page), `Speichern fehlgeschlagen: ${c.message}`, c.field);
      assert.ok(await toastIsError(page));
      assert.ok(await dirtyShown(page));
      assert.equal(await page.inputValue(c.field), c.value);
      const stored = await suite.service.stored();
      assert.equal(stored.divera.timeout_seconds, 15, 'nothing was stored');
      assert.equal(stored.server.listen, suite.service.listen, 'nothing was stored');
      await suite.finish();
    }
  });

  test('the time zone is picked from the service\'s zones, saved, and emptied to the machine\'s', async () => {
    const ui = await suite.open();
    const { page } = ui;
    await nav(page, 'Server & Sicherheit');
    // The test document names no zone: the field is empty and a save leaves it out.
    assert.equal(await page.inputValue('#timeZone'), '');
    assert.equal(await page.getAttribute('#timeZone', 'list'), 'timeZones');
    const offered = await page.$$eval('#timeZones option', (o) => o.map((x) => x.value));
    assert.ok(offered.includes('Europe/Berlin') && offered.includes('UTC'), `${offered.length} zones offered`);
    assert.ok(!offered.includes('localtime'));
    assert.equal((await saveAndWait(ui)).server.time_zone, undefined);

    await page.fill('#timeZone', ' America/New_York ');
    assert.ok(await dirtyShown(page));
    assert.equal((await saveAndWait(ui)).server.time_zone, 'America/New_York');
    assert.equal((await suite.service.stored()).server.time_zone, 'America/New_York');
    await page.reload();
    await page.waitForFunction(() => document.getElementById('timeZone').value !== '');
    assert.equal(await page.inputValue('#timeZone'), 'America/New_York');

    await nav(page, 'Server & Sicherheit');
    await page.fill('#timeZone', '');
    assert.equal((await saveAndWait(ui)).server.time_zone, '');
    assert.equal((await suite.service.stored()).server.time_zone, undefined);
    assert.equal(await page.inputValue('#timeZone'), '');
  });

  test('the access key can be shown and hidden', async () => {
    const { page } = await suite.open();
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
      const { page } = await suite.open();
      if (edit) { await nav(page, 'Eingänge'); await page.click('#allowUnauth'); }
      // A dismissed question keeps the page open; without one it closes.
      const outcome = await new Promise((resolve) => {
        page.once('dialog', async (d) => { await d.dismiss(); resolve(d.type()); });
        page.once('close', () => resolve('closed'));
        page.close({ runBeforeUnload: true });
      });
      assert.equal(outcome, edit ? 'beforeunload' : 'closed');
      await suite.finish();
    }
  });

  test('a short message disappears after 3.6 seconds and a new one replaces it', async () => {
    const ui = await suite.open({ beforeGoto: (p) => p.clock.install() });
    const { page } = ui;
    await saveAndWait(ui);
    assert.equal(await toastText(page), 'Konfiguration gespeichert');
    await page.clock.runFor(3000);
    await saveAndWait(ui);
    await page.clock.runFor(3500);
    assert.ok(await page.isVisible('#toast.show'), 'the second message restarts the timer');
    await page.clock.runFor(200);
    assert.equal(await page.locator('#toast.show').count(), 0);
  });
});

describe('token editors', () => {
  test('rows are collected by the rules for keyed and plain tokens', async () => {
    const ui = await suite.open();
    const { page } = ui;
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

    const sent = await saveAndWait(ui);
    const expected = {
      allow_unauthenticated: false,
      ntfy_tokens: { '*': 'tk_fallback', alarm: 'neu' },
      webhook_tokens: { '*': 'wh-all' },
      gotify_tokens: ['AppTok1', 'G2'],
    };
    assert.deepEqual(sent.ingress, expected);
    assert.deepEqual((await suite.service.stored()).ingress, expected);
    assert.equal(await page.locator('#ntfyRows .trow').count(), 2, 'rows are rebuilt from the stored document');
    assert.deepEqual(await page.$$eval('#ntfyRows [data-f="key"]', (i) => i.map((x) => x.value)), ['*', 'alarm']);
  });

  test('short tokens are warned of and "Token erzeugen" makes a long random one', async () => {
    const ui = await suite.open();
    const { page } = ui;
    await nav(page, 'Eingänge');
    const row = page.locator('#ntfyRows .trow').first();
    const warning = row.locator('[data-warn]');
    assert.ok(await warning.isVisible(), 'the sample token tk_fallback is short');
    assert.match(await warning.innerText(), /^Kürzer als 16 Zeichen/);
    await row.locator('[data-f="token"]').fill('0123456789abcdef');
    assert.equal(await warning.isVisible(), false, 'sixteen characters are enough');
    await row.locator('[data-f="token"]').fill('kurz');
    assert.ok(await warning.isVisible());

    await row.locator('button:text-is("Token erzeugen")').click();
    const token = row.locator('[data-f="token"]');
    const made = await token.inputValue();
    assert.match(made, /^[A-Za-z0-9_-]{32}$/);
    assert.equal(await token.getAttribute('type'), 'text', 'a made token is shown, so that it can be copied');
    assert.equal(await warning.isVisible(), false);
    assert.ok(await dirtyShown(page));
    await row.locator('button:text-is("Token erzeugen")').click();
    assert.notEqual(await token.inputValue(), made, 'each press makes another');

    const gotify = page.locator('#gotifyRows .trow').first();
    await gotify.locator('button:text-is("Token erzeugen")').click();
    const sent = await saveAndWait(ui);
    assert.equal(sent.ingress.ntfy_tokens['*'], await token.inputValue());
    assert.equal(sent.ingress.ntfy_tokens.alarm, 'tk_alarm', 'other rows keep theirs');
    assert.match(sent.ingress.gotify_tokens[0], /^[A-Za-z0-9_-]{32}$/);
    assert.deepEqual((await suite.service.stored()).ingress, sent.ingress);
  });

  test('removing a row alone marks the page as changed', async () => {
    const ui = await suite.open();
    const { page } = ui;
    await nav(page, 'Eingänge');
    await page.locator('#gotifyRows button:text-is("Entfernen")').click();
    assert.ok(await dirtyShown(page));
    assert.equal(await text(page, '#gotifyRows'), 'Noch kein Token.');
    assert.deepEqual((await saveAndWait(ui)).ingress.gotify_tokens, []);
    assert.deepEqual((await suite.service.stored()).ingress.gotify_tokens, []);
  });
});
