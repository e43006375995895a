// "Verbindung prüfen & Stammdaten laden": saving first, then the catalog from the
// real service, which asks the fake Divera API on loopback.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { adminPageSuite } from './harness.mjs';
import { apiCalls, applyMapping, calls, dirtyShown, loadCatalog, nav, openMapping, text, toastIsError, toastText } from './pageops.mjs';

const suite = adminPageSuite();
const counters = (page) => page.$$eval('.counters b', (b) => b.map((x) => x.textContent));

describe('catalog load', () => {
  test('without warnings: saves first, then shows counts, source and a green status', async () => {
    const { service } = suite;
    const ui = await suite.open();
    const { page } = ui;
    assert.equal(await text(page, '#diveraStatus'), 'Nicht geprüft');
    await openMapping(page, -1);
    await page.fill('#mName', 'Neu');
    await page.fill('#mId', 'neu');
    await applyMapping(page);
    await nav(page, 'Divera247');
    assert.equal(await text(page, '#catalogNotice'), 'Noch keine Stammdaten geladen.');
    await page.fill('#divKey', 'dv-auf-dem-schirm');
    await loadCatalog(page);

    assert.deepEqual(apiCalls(ui).slice(1), ['PUT /ui/api/config', 'GET /ui/api/divera247/catalog']);
    assert.deepEqual((await service.stored()).mappings.map((m) => m.id), ['leitstelle-feuer', 'info-news', 'uebung', 'neu']);
    // The catalog request used the key on screen, so it was saved before.
    assert.deepEqual(service.divera.requests.map((r) => [r.path, r.query.ucr ?? '', r.query.accesskey]), [
      ['/api/v2/pull/all', '', 'dv-auf-dem-schirm'],
      ['/api/v2/pull/all', '1002', 'dv-auf-dem-schirm'],
    ]);
    assert.deepEqual(await counters(page), ['2', '3', '2', '2']);
    assert.equal(await text(page, '#catalogNotice'), 'Stammdaten geladen: 2 Einheiten, 3 Gruppen, 2 Personen, 2 Fahrzeuge. Personenquelle: v2 pull/all · cluster.consumer.');
    assert.equal(await page.locator('#catalogNotice.warn').count(), 0);
    assert.equal(await text(page, '#diveraStatus'), 'Verbindung OK');
    assert.equal(await page.getAttribute('#diveraDot', 'class'), 'dot ok');
    assert.equal(await toastText(page), 'Divera247-Stammdaten erfolgreich geladen');
    assert.equal(await toastIsError(page), false);
    assert.equal(await dirtyShown(page), false);
  });

  test('with warnings: grey status, warning notice and an error-style message', async () => {
    const { divera } = suite.service;
    // The second unit fails, and without persons the service asks v3, which is not allowed.
    delete divera.pulls[''].json.data.cluster.consumer;
    delete divera.pulls['1002'].json.data.cluster.consumer;
    divera.pulls['1002'] = { status: 500, body: 'kaputt' };
    divera.v3 = { status: 403, json: { success: false } };
    const { page } = await suite.open();
    await nav(page, 'Divera247');
    await loadCatalog(page);
    const warnings = [
      'Stammdaten für 1 von 2 Divera247-Einheiten konnten über v2 pull/all nicht geladen werden. Beispiele: FF Nachbarort: Divera247 API HTTP 500: kaputt',
      'Divera247 v3 Benutzer-Synchronisation ist für diesen Accesskey nicht freigeschaltet (HTTP 403). Personen werden ausschließlich aus v2 pull/all gelesen.',
    ];
    assert.equal(await text(page, '#catalogNotice'),
      `Stammdaten geladen: 2 Einheiten, 2 Gruppen, 0 Personen, 1 Fahrzeuge. Personenquelle: keine Personen verfügbar. Hinweise: ${warnings.join(' | ')}`);
    assert.deepEqual(await counters(page), ['2', '2', '0', '1']);
    assert.equal(await page.locator('#catalogNotice.warn').count(), 1);
    assert.equal(await text(page, '#diveraStatus'), 'Verbunden mit Hinweisen');
    assert.equal(await page.getAttribute('#diveraDot', 'class'), 'dot');
    assert.equal(await toastText(page), 'Divera247 geladen – mit Hinweisen');
    assert.ok(await toastIsError(page));
    assert.equal(await dirtyShown(page), false);
  });

  test('a failed save or catalog request turns the status red and keeps the loaded catalog', async () => {
    const cases = [
      { shown: 'Divera247 access_key is empty', catalogCalls: 1, edit: (page) => page.fill('#divKey', '') },
      { shown: 'Divera247 API HTTP 500: Wartung', catalogCalls: 1, edit: async (page) => {
        suite.service.divera.pulls[''] = { status: 500, body: 'Wartung' };
        await page.fill('#divKey', 'geändert');
      } },
      { shown: 'server.listen darf nicht leer sein', catalogCalls: 0, edit: async (page) => {
        await nav(page, 'Server & Sicherheit');
        await page.fill('#serverListen', '');
        await nav(page, 'Divera247');
      } },
    ];
    for (const c of cases) {
      await suite.service.reset();
      const ui = await suite.open();
      const { page } = ui;
      await nav(page, 'Divera247');
      await loadCatalog(page);
      assert.deepEqual(await counters(page), ['2', '3', '2', '2']);
      await c.edit(page);
      await loadCatalog(page);
      assert.equal(calls(ui, 'GET /ui/api/divera247/catalog').length, 1 + c.catalogCalls, c.shown);
      assert.equal(await text(page, '#diveraStatus'), 'Fehler');
      assert.equal(await page.getAttribute('#diveraDot', 'class'), 'dot bad');
      assert.equal(await text(page, '#catalogNotice'), c.shown);
      assert.equal(await page.locator('#catalogNotice.warn').count(), 1);
      assert.equal(await toastText(page), `Divera247: ${c.shown}`);
      assert.ok(await toastIsError(page));
      assert.ok(await dirtyShown(page), 'dirty stays set after a failed load');
      assert.deepEqual(await counters(page), ['2', '3', '2', '2']);
      await suite.finish();
    }
  });
});
