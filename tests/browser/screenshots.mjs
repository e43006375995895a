// Screenshots of the admin page at desktop and phone size against the real
// service (with the fake Divera API), written to a folder.
// Usage: node screenshots.mjs [outDir]   (default /tmp/kestrune-shots)
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openUI, startService, stopService } from './harness.mjs';

const outDir = process.argv[2] || '/tmp/kestrune-shots';
mkdirSync(outDir, { recursive: true });

const SIZES = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };

const service = await startService();
const browser = await launchBrowser();
try {
  for (const [size, viewport] of Object.entries(SIZES)) {
    await service.reset();
    // One unit failing gives the catalog a warning, the state with the most text.
    service.divera.pulls['1002'] = { status: 500, body: 'Service Unavailable' };
    const { context, page } = await openUI(browser, service, { viewport });
    const shot = async (name, fullPage = false) => {
      await page.mouse.move(0, 0); // no hover effect where the last click was
      await page.screenshot({ path: join(outDir, `${size}-${name}.png`), fullPage });
    };
    const go = async (label) => {
      if (size === 'phone') await page.selectOption('#pageSelect', { label });
      else await page.click(`#nav button:text-is("${label}")`);
    };
    const messageGone = async () => {
      await page.waitForFunction(() => !document.querySelector('#toast.show'));
      await page.waitForTimeout(300); // let it fade out
    };

    await shot('overview');
    await go('Divera247');
    await page.click('#loadCatalogBtn');
    await page.waitForSelector('#catalogNotice.warn');
    await page.waitForTimeout(300); // let the message fade in
    await shot('divera');
    await messageGone();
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
    await page.locator('#mappingRows button:text-is("Bearbeiten")').nth(2).click();
    await page.locator('#routesBlock').scrollIntoViewIfNeeded();
    await shot('editor-routes');
    await page.click('#applyMappingBtn'); // the stored mapping has no name, which applying requires
    await page.waitForTimeout(300);
    await shot('editor-error');
    await page.click('.mfoot button:text-is("Abbrechen")');
    await go('Server & Sicherheit');
    await shot('server');
    await context.close();
  }
} finally {
  await browser.close();
  await stopService(service);
}
console.log(`screenshots written to ${outDir}`);
