// Screenshots of the admin page at desktop and phone size, written to a folder
// (default /tmp/kestrune-shots). Usage: node screenshots.mjs [outDir] [baseURL]
// With the default base URL the admin API is the in-memory fake of harness.mjs.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { DEFAULT_BASE_URL, FakeAdmin, catalogReply, launchBrowser, openUI } from './harness.mjs';

const outDir = process.argv[2] || '/tmp/kestrune-shots';
const baseURL = process.argv[3] || DEFAULT_BASE_URL;
mkdirSync(outDir, { recursive: true });

const SIZES = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };

const browser = await launchBrowser();
try {
  for (const [size, viewport] of Object.entries(SIZES)) {
    const fake = new FakeAdmin(baseURL);
    fake.on('GET /ui/api/divera247/catalog', () => ({
      json: catalogReply({ warnings: ['Stammdaten für 1 von 2 Divera247-Einheiten konnten über v2 pull/all nicht geladen werden. Beispiele: FF Nachbarort: Divera247 HTTP 500'] }),
    }));
    fake.on('POST /ui/api/preview', () => ({
      json: { kind: 'alarms', matched: true, payload: { Alarm: { title: 'FEUER 2', text: 'Rauchentwicklung in Gebäude', address: 'Musterstraße 1', notification_type: 3, group: [11, 40], send_push: true } } },
    }));
    const { context, page } = await openUI(browser, { baseURL, fake, viewport });
    const shot = (name, fullPage = false) => page.screenshot({ path: join(outDir, `${size}-${name}.png`), fullPage });
    const go = async (label) => {
      if (size === 'phone') await page.selectOption('#pageSelect', { label });
      else await page.click(`#nav button:text-is("${label}")`);
    };

    await shot('overview');
    await go('Divera247');
    await page.click('#loadCatalogBtn');
    await page.waitForSelector('#catalogNotice.warn');
    await page.waitForTimeout(300); // let the message fade in
    await shot('divera');
    await go('Eingänge');
    await shot('ingress', true);
    await go('Zuordnungen');
    await shot('mappings');
    await page.click('#mappingRows button:text-is("Bearbeiten")');
    await shot('editor');
    await page.locator('#pickers').scrollIntoViewIfNeeded();
    await shot('editor-recipients');
    await page.click('#previewBtn');
    await page.waitForFunction(() => document.getElementById('previewResult').textContent.startsWith('{'));
    await page.locator('#previewResult').scrollIntoViewIfNeeded();
    await shot('editor-preview');
    await page.click('.mfoot button:text-is("Abbrechen")');
    await go('Server & Sicherheit');
    await shot('server');
    await context.close();
  }
} finally {
  await browser.close();
}
console.log(`screenshots written to ${outDir}`);
