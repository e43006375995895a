// Login, logout, password change, navigation and an ended session, in the browser
// against the real service.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { adminPageSuite, submitLogin } from './harness.mjs';
import { dirtyShown, nav, saveAndWait, text, toastText } from './pageops.mjs';

const suite = adminPageSuite();

describe('login and logout', () => {
  test('the gate leads to the login form, a wrong password is refused, the right one opens the page', async () => {
    const { service, browser } = suite;
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`${service.origin}/ui/api/config`);
      assert.equal(new URL(page.url()).pathname, '/login');
      assert.equal(await page.title(), 'Kestrune Login');
      await submitLogin(page, { username: 'admin', password: 'falsch-falsch' });
      assert.equal(await page.locator('p.err').innerText(), 'Login fehlgeschlagen');
      await submitLogin(page, { username: 'Admin', password: service.credentials.password });
      assert.equal(await page.locator('p.err').innerText(), 'Login fehlgeschlagen', 'the user name is compared exactly');
      await submitLogin(page, service.credentials);
      assert.equal(new URL(page.url()).pathname, '/ui/');
      assert.equal(await page.title(), 'Kestrune · Konfiguration');
      await page.waitForFunction(() => document.getElementById('metricMappings').textContent === '2');
    } finally {
      await context.close();
    }
  });

  test('"Abmelden" ends the session', async () => {
    const { page } = await suite.open();
    await nav(page, 'Server & Sicherheit');
    await Promise.all([page.waitForNavigation(), page.click('button:text-is("Abmelden")')]);
    assert.equal(new URL(page.url()).pathname, '/login');
    await page.goto(`${suite.service.origin}/ui/`);
    assert.equal(new URL(page.url()).pathname, '/login', 'the cookie is gone');
  });

  test('"Passwort ändern" needs ten characters and then replaces the password', async () => {
    const { service } = suite;
    const ui = await suite.open();
    const { page } = ui;
    await nav(page, 'Server & Sicherheit');
    await page.fill('#newPassword', 'zu-kurz');
    await page.click('button:text-is("Passwort ändern")');
    assert.equal(await page.$eval('#newPassword', (i) => i.validity.tooShort), true);
    assert.equal(ui.requests.filter((r) => r.path === '/ui/password').length, 0, 'the browser keeps a short password back');

    const old = service.credentials.password;
    const fresh = 'Neues-Passwort-äöü';
    await page.fill('#currentPassword', old);
    await page.fill('#newPassword', fresh);
    await Promise.all([page.waitForNavigation(), page.click('button:text-is("Passwort ändern")')]);
    service.credentials.password = fresh;
    assert.equal(new URL(page.url()).pathname, '/ui/', 'the session that changed it stays valid');
    await page.waitForFunction(() => document.getElementById('metricMappings').textContent === '2');

    const other = await suite.browser.newContext();
    try {
      const login = await other.newPage();
      await login.goto(`${service.origin}/login`);
      await submitLogin(login, { username: 'admin', password: old });
      assert.equal(await login.locator('p.err').innerText(), 'Login fehlgeschlagen');
      await submitLogin(login, service.credentials);
      assert.equal(new URL(login.url()).pathname, '/ui/');
    } finally {
      await other.close();
    }
  });

  test('"Passwort ändern" needs the current password and ends every other session', async () => {
    const { service } = suite;
    const other = await suite.open();
    const ui = await suite.open();
    const { page } = ui;
    await nav(page, 'Server & Sicherheit');
    assert.equal(await page.getAttribute('#currentPassword', 'autocomplete'), 'current-password');
    const fresh = 'Zweites-Passwort-112';
    await page.fill('#currentPassword', 'falsch-falsch');
    await page.fill('#newPassword', fresh);
    await page.click('button:text-is("Passwort ändern")');
    assert.equal(await toastText(page), 'Das aktuelle Passwort ist falsch.');
    assert.equal(new URL(page.url()).pathname, '/ui/', 'the page stays');
    assert.equal((await service.api('GET', '/ui/api/config')).status, 200, 'the old password still logs in');

    await page.fill('#currentPassword', service.credentials.password);
    await Promise.all([page.waitForNavigation(), page.click('button:text-is("Passwort ändern")')]);
    service.credentials.password = fresh;
    assert.equal(new URL(page.url()).pathname, '/ui/');
    await page.waitForFunction(() => document.getElementById('metricMappings').textContent === '2');
    await other.page.reload();
    assert.equal(new URL(other.page.url()).pathname, '/login', 'the other browser has to log in again');
    await other.context.close();
  });

  test('"Alle Sitzungen beenden" ends this session and every other one', async () => {
    const other = await suite.open();
    const { page } = await suite.open();
    await nav(page, 'Server & Sicherheit');
    await Promise.all([page.waitForNavigation(), page.click('button:text-is("Alle Sitzungen beenden")')]);
    assert.equal(new URL(page.url()).pathname, '/login');
    await page.goto(`${suite.service.origin}/ui/`);
    assert.equal(new URL(page.url()).pathname, '/login');
    await other.page.reload();
    assert.equal(new URL(other.page.url()).pathname, '/login');
    await other.context.close();
    const again = await suite.open();
    assert.equal(new URL(again.page.url()).pathname, '/ui/', 'logging in again works');
  });

  test('the trusted proxies are saved one per line', async () => {
    const ui = await suite.open();
    const { page } = ui;
    await nav(page, 'Server & Sicherheit');
    await page.fill('#trustedProxies', ' 127.0.0.1 \n\n10.0.0.0/8\n');
    const sent = await saveAndWait(ui);
    assert.deepEqual(sent.server.trusted_proxies, ['127.0.0.1', '10.0.0.0/8']);
    assert.deepEqual((await suite.service.stored()).server.trusted_proxies, ['127.0.0.1', '10.0.0.0/8']);
    await page.fill('#trustedProxies', 'kein-proxy');
    await saveAndWait(ui);
    assert.match(await toastText(page), /server\.trusted_proxies: "kein-proxy" ist weder eine IP-Adresse noch ein CIDR-Bereich/);
    await page.fill('#trustedProxies', '');
    assert.equal((await saveAndWait(ui)).server.trusted_proxies, undefined);
    assert.equal((await suite.service.stored()).server.trusted_proxies, undefined);
  });

  test('an ended session is reported instead of passing as a successful save', async () => {
    const { page, context } = await suite.open();
    await nav(page, 'Divera247');
    await page.fill('#divKey', 'x');
    await context.clearCookies();
    await page.click('#saveBtn');
    await page.waitForFunction(() => !document.getElementById('saveBtn').disabled);
    assert.equal(await toastText(page), 'Speichern fehlgeschlagen: Die Anmeldung ist abgelaufen. Bitte die Seite neu laden und erneut anmelden.');
    assert.ok(await dirtyShown(page));
    assert.equal(await text(page, '#metricMappings'), '2');
    assert.equal((await suite.service.stored()).divera.access_key, 'dv-7Qx9-secret', 'nothing was stored');
  });

  test('a new admin user name is saved, ends the session at the next request, and logs in at once', async () => {
    const { service } = suite;
    const ui = await suite.open();
    const { page } = ui;
    await nav(page, 'Server & Sicherheit');
    await page.fill('#adminUser', ' chef ');
    const sent = await saveAndWait(ui);
    assert.equal(sent.server.admin_username, 'chef');
    service.credentials.username = 'chef';
    assert.equal(await toastText(page), 'Konfiguration gespeichert');
    assert.equal(await page.inputValue('#adminUser'), 'chef');

    await page.fill('#adminUser', 'chef-neu');
    await saveAndWait(ui);
    assert.match(await toastText(page), /^Speichern fehlgeschlagen: Die Anmeldung ist abgelaufen/);
    // The unsaved change makes the browser ask before it leaves the page.
    page.on('dialog', (d) => d.accept());
    await page.reload();
    assert.equal(new URL(page.url()).pathname, '/login');
    await submitLogin(page, service.credentials);
    await page.waitForFunction(() => document.getElementById('metricMappings').textContent === '2');
    assert.equal(await page.inputValue('#adminUser'), 'chef', 'the second save did not pass the gate');
  });
});

describe('layout and navigation', () => {
  test('the sidebar switches pages, heading and active entry', async () => {
    const { page } = await suite.open();
    assert.equal(await page.title(), 'Kestrune · Konfiguration');
    assert.equal(await text(page, '#pageTitle'), 'Übersicht');
    assert.ok(await page.isVisible('#page-overview'));
    const pages = [['Divera247', 'divera'], ['Eingänge', 'ingress'], ['Zuordnungen', 'mappings'], ['Verlauf', 'history'], ['Server & Sicherheit', 'server'], ['Übersicht', 'overview']];
    for (const [label, id] of pages) {
      await nav(page, label);
      assert.equal(await text(page, '#pageTitle'), label);
      const visible = await page.$$eval('.page', (s) => s.filter((x) => !x.hidden).map((x) => x.id));
      assert.deepEqual(visible, [`page-${id}`]);
      assert.deepEqual(await page.$$eval('#nav button.active', (b) => b.map((x) => x.textContent)), [label]);
    }
  });

  test('below 900 pixels a drop-down replaces the sidebar', async () => {
    const { page } = await suite.open({ viewport: { width: 390, height: 844 } });
    assert.equal(await page.isVisible('.side'), false);
    assert.ok(await page.isVisible('#pageSelect'));
    assert.deepEqual(await page.$$eval('#pageSelect option', (o) => o.map((x) => x.textContent)),
      ['Übersicht', 'Divera247', 'Eingänge', 'Zuordnungen', 'Verlauf', 'Server & Sicherheit']);
    await page.selectOption('#pageSelect', { label: 'Eingänge' });
    assert.ok(await page.isVisible('#page-ingress'));
    assert.equal(await page.isVisible('#page-overview'), false);
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.ok(await page.isVisible('.side'));
    assert.equal(await page.isVisible('#pageSelect'), false);
  });

  test('every path below /ui/ serves the page', async () => {
    const { page } = await suite.open({ path: '/ui/zuordnungen/irgendwas?x=1' });
    assert.equal(new URL(page.url()).pathname, '/ui/zuordnungen/irgendwas');
    assert.equal(await text(page, '#metricMappings'), '2');
  });
});
