// Markup in stored values and in the Divera catalog shows as literal text on the
// admin page and runs nothing.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { adminPageSuite, sampleConfig } from './harness.mjs';
import { cancelMapping, loadCatalog, nav, openMapping, saveAndWait, text } from './pageops.mjs';

const suite = adminPageSuite();
const evil = `<img src=x onerror="window.__pwned=1">'&amp;`;
const evilToken = `"><script>window.__pwned=2</script>`;
const evilUnit = `<b onmouseover="window.__pwned=3">Nachbar</b>`;
const evilBody = `<script>window.__pwned=4</script>`;

describe('markup', () => {
  test('names, ids, patterns, tokens, catalog labels and warnings stay literal text', async () => {
    const { service } = suite;
    const config = sampleConfig();
    Object.assign(config.mappings[0], { name: evil, id: `id"><b>x`, channel_regex: evil, title_regex: '', min_priority: 0, notification_type: 1, cluster_routes: { [evil]: 2 } });
    config.ingress.ntfy_tokens = { [evil]: evilToken };
    await service.reset(config);
    const { divera } = service;
    divera.pulls[''].json.data.ucr['1002'].name = evilUnit;
    divera.pulls[''].json.data.cluster.group['11'].name = evil;
    divera.pulls[''].json.data.cluster.consumer['501'].email = evil;
    divera.pulls['1002'] = { status: 500, body: evilBody };

    const ui = await suite.open();
    const { page } = ui;
    await nav(page, 'Zuordnungen');
    const cells = await page.$$eval('#mappingRows tr:first-child td', (td) => td.map((x) => x.innerText));
    assert.equal(cells[1], `${evil}\nid"><b>x`);
    assert.equal(cells[3], `Kanal ${evil}`);
    await nav(page, 'Eingänge');
    const row = page.locator('#ntfyRows .trow').first();
    assert.equal(await row.locator('[data-f="key"]').inputValue(), evil);
    assert.equal(await row.locator('[data-f="token"]').inputValue(), evilToken);

    await nav(page, 'Divera247');
    await loadCatalog(page);
    assert.ok((await text(page, '#catalogNotice')).endsWith(`Beispiele: ${evilUnit}: Divera247 API HTTP 500: ${evilBody}`));
    await openMapping(page, 0);
    assert.equal(await page.locator('#cat-groups .pick b').first().textContent(), evil);
    assert.ok((await page.locator('#cat-persons .pick small').first().textContent()).includes(evil));
    const unitOptions = await page.locator('#routeRows select[data-f="unit"]').first().evaluate((s) => [...s.options].map((o) => o.text));
    assert.deepEqual(unitOptions, ['Einheit wählen …', `ID ${evil}`, `${evilUnit} (ID 102)`, 'FF Musterstadt (ID 101)']);

    await page.fill('#mKeyword', evil);
    await page.fill('#pvChannel', evil);
    await page.click('#previewBtn');
    await page.waitForFunction(() => document.getElementById('previewResult').textContent.startsWith('{'));
    assert.equal(JSON.parse(await page.locator('#previewResult').textContent()).Alarm.title, evil);

    assert.equal(await page.locator('img, b b, #catalogNotice *, .pick b *, td b *').count(), 0, 'no element was made from a value');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // The values go back to the service unchanged.
    await cancelMapping(page);
    const sent = await saveAndWait(ui);
    assert.equal(sent.mappings[0].name, evil);
    assert.deepEqual(sent.ingress.ntfy_tokens, { [evil]: evilToken });
    assert.deepEqual((await service.stored()).mappings[0].cluster_routes, { [evil]: 2 });
  });
});
