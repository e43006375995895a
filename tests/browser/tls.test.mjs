// The admin page over the service's own TLS: the login's cookie is Secure, and
// "Server & Sicherheit" shows the certificate files without letting the page change them.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { adminPageSuite } from './harness.mjs';
import { nav, saveAndWait } from './pageops.mjs';

const suite = adminPageSuite({ tls: true });

describe('native TLS', () => {
  test('the session cookie is Secure and the replies ask for HTTPS from now on', async () => {
    const { page, context } = await suite.open();
    const cookie = (await context.cookies()).find((c) => c.name === 'ks_session');
    assert.ok(cookie, 'logged in');
    assert.equal(cookie.secure, true);
    const reply = await page.goto(`${suite.service.origin}/ui/`);
    assert.equal(reply.headers()['strict-transport-security'], 'max-age=31536000');
  });

  test('the certificate files are shown read-only and a save keeps them', async () => {
    const ui = await suite.open();
    const { page } = ui;
    const { cert, key } = suite.service.tls;
    await nav(page, 'Server & Sicherheit');
    assert.equal(await page.inputValue('#tlsCertFile'), cert);
    assert.equal(await page.inputValue('#tlsKeyFile'), key);
    for (const id of ['#tlsCertFile', '#tlsKeyFile']) {
      assert.equal(await page.locator(id).evaluate((input) => input.readOnly), true, id);
    }
    assert.match(await page.locator('#tlsKeyFile + small.help').innerText(), /in der Konfigurationsdatei gesetzt/);

    // Typing into them changes nothing; the page's other edits are saved beside them.
    await page.locator('#tlsCertFile').pressSequentially('/etc/passwd');
    assert.equal(await page.inputValue('#tlsCertFile'), cert);
    await page.fill('#trustedProxies', '127.0.0.1');
    await saveAndWait(ui);
    const stored = (await suite.service.stored()).server;
    assert.deepEqual(stored.trusted_proxies, ['127.0.0.1']);
    assert.equal(stored.tls_cert_file, cert);
    assert.equal(stored.tls_key_file, key);
  });
});
