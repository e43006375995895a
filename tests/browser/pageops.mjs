// Small steps on the admin page that many tests share: reading texts, the short
// message, the unsaved-changes note, navigation, saving, the catalog and the editor.
import assert from 'node:assert/strict';

export const text = (page, sel) => page.locator(sel).innerText();
export const toastText = (page) => page.locator('#toast.show').innerText();
export const toastIsError = (page) => page.locator('#toast').evaluate((t) => t.classList.contains('err'));
export const dirtyShown = (page) => page.locator('#dirtyNote').isVisible();
export const nav = (page, label) => page.click(`#nav button:text-is("${label}")`);
export const calls = (ui, key) => ui.requests.filter((r) => `${r.method} ${r.path}` === key);
// The page's admin API calls, without the one read of the service's vocabulary that
// goes with loading the configuration and the journal and cap reads that refresh on a timer.
export const apiCalls = (ui) => ui.requests.filter((r) => r.path.startsWith('/ui/api/') && r.path !== '/ui/api/vocabulary' &&
  !r.path.startsWith('/ui/api/journal') && r.path !== '/ui/api/rules/capped').map((r) => `${r.method} ${r.path}`);

// Presses "Speichern", waits for the reply to be handled and returns the document the page sent.
export async function saveAndWait(ui) {
  const { page } = ui;
  const before = calls(ui, 'PUT /ui/api/config').length;
  await page.click('#saveBtn');
  await page.waitForFunction(() => !document.getElementById('saveBtn').disabled);
  assert.equal(calls(ui, 'PUT /ui/api/config').length, before + 1);
  return calls(ui, 'PUT /ui/api/config').at(-1).body;
}

export async function loadCatalog(page) {
  await page.click('#loadCatalogBtn');
  await page.waitForFunction(() => !document.getElementById('loadCatalogBtn').disabled);
}

// Opens the editor on the mapping at `index`, or on a new one for -1.
export async function openMapping(page, index) {
  await nav(page, 'Zuordnungen');
  if (index < 0) await page.click('#addMappingBtn');
  else await page.locator('#mappingRows tr').nth(index).locator('button:text-is("Bearbeiten")').click();
  await page.waitForSelector('#mappingModal:not([hidden])');
}

export const applyMapping = (page) => page.click('#applyMappingBtn');
export const cancelMapping = (page) => page.click('.mfoot button:text-is("Abbrechen")');
