// The admin page in headless Chromium against the real service: each test file
// starts the kestrune binary in a temporary directory, with a fake Divera API on
// loopback, and every page logs in through the service's own login form. A suite
// may have the service speak its own TLS, with a certificate made by openssl.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
export const BINARY = process.env.KESTRUNE_BINARY || fileURLToPath(new URL('../../build-asan/kestrune', import.meta.url));
const SERVICE_START_TIMEOUT_MS = 30_000;
const SERVICE_STOP_TIMEOUT_MS = 10_000;

// Each launch gets its own temporary profile from Playwright.
export function launchBrowser() {
  return chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

// ---- Fixtures: a configuration the service accepts and the Divera documents behind the catalog.

export const sampleConfig = () => ({
  version: 1,
  server: { listen: '', admin_username: 'admin' }, // listen is the test service's own address
  divera: { base_url: '', access_key: 'dv-7Qx9-secret', timeout_seconds: 15, dry_run: true },
  ingress: {
    allow_unauthenticated: false,
    ntfy_tokens: { '*': 'tk_fallback', alarm: 'tk_alarm' },
    webhook_tokens: { leitstelle: 'wh_2024' },
    gotify_tokens: ['AppTok1'],
  },
  mappings: [
    {
      id: 'leitstelle-feuer', name: 'Leitstelle Feuer', enabled: true, source: 'ntfy',
      channel_regex: '^alarm$', title_regex: 'FEUER', min_priority: 4, target: 'alarm',
      title_template: '{{.Title}}', text_template: '{{.Message}}', address_template: '{{.Address}}',
      notification_type: 3, groups: [11, 40], send_push: true, send_sms: true, send_call: false,
      send_mail: false, send_pager: false, private_mode: false,
    },
    {
      id: 'info-news', name: 'Info an alle', enabled: true, source: 'webhook', target: 'news',
      title_template: 'Info: {{.Title}}', text_template: '{{.Message}}', notification_type: 4,
      users: [502], send_push: true, send_sms: false, send_call: false, send_mail: true,
      send_pager: false, private_mode: false, extra: { priority: 1 },
    },
    {
      id: 'uebung', name: '', enabled: false, source: '', target: 'event',
      title_template: 'Übung', text_template: '', notification_type: 1,
      clusters: [7], cluster_routes: { 101: 2, 999: 4 },
      send_push: true, send_sms: false, send_call: false, send_mail: false, send_pager: false, private_mode: false,
    },
  ],
});

// What the fake Divera API answers to "pull/all": the first pull (no ucr) sees the
// active unit 101 and names both units; the pull with ucr 1002 holds the second one.
// The catalog the service builds from them has 2 units, 3 groups, 2 persons, 2 vehicles.
export const samplePulls = () => ({
  '': {
    json: {
      success: true,
      data: {
        ucr_active: 1001,
        ucr: {
          1001: { id: 1001, cluster_id: 101, name: 'FF Musterstadt' },
          1002: { id: 1002, cluster_id: 102, name: 'FF Nachbarort' },
        },
        cluster: {
          group: { 11: { name: 'Atemschutz' }, 12: { name: 'Maschinisten' } },
          consumer: { 501: { firstname: 'Anna', lastname: 'Beispiel', email: 'anna@example.org' } },
          vehicle: { 71: { name: 'HLF 20', issi: 'Florian Musterstadt 1/46-1' } },
        },
      },
    },
  },
  1002: {
    json: {
      success: true,
      data: {
        cluster: {
          group: { 13: { name: 'Führungsgruppe' } },
          consumer: { 502: { firstname: 'Ben', lastname: 'Muster' } },
          vehicle: { 72: { name: 'DLK 23/12' } },
        },
      },
    },
  },
});

// ---- The fake Divera API: a loopback HTTP server that answers the two read requests
// of the catalog from `pulls` (keyed by the "ucr" query value, '' for none) and `v3`,
// and records every request.
export class FakeDivera {
  constructor() { this.server = null; this.reset(); }

  reset() {
    this.pulls = samplePulls();
    this.v3 = { json: [] };
    this.requests = [];
  }

  async listen() {
    this.server = createServer((req, res) => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const query = Object.fromEntries(url.searchParams);
      this.requests.push({ method: req.method, path: url.pathname, query });
      let reply = { status: 404, json: { success: false, message: 'not found' } };
      if (req.method === 'GET' && url.pathname === '/api/v2/pull/all') reply = this.pulls[query.ucr ?? ''] ?? reply;
      if (req.method === 'GET' && url.pathname === '/api/v3/user-cluster-relations') reply = this.v3;
      const body = reply.json !== undefined ? JSON.stringify(reply.json) : reply.body;
      res.writeHead(reply.status ?? 200, { 'content-type': reply.json !== undefined ? 'application/json' : 'text/plain' });
      res.end(body);
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this.origin;
  }

  async close() {
    if (this.server) await new Promise((resolve) => this.server.close(resolve));
    this.server = null;
  }
}

// ---- The service under test.

async function freePort() {
  const probe = createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const running = new Map(); // child process → its directory
// A test run that dies or is stopped must not leave services behind.
const killAll = () => {
  for (const [child, dir] of running) { child.kill('SIGKILL'); rmSync(dir, { recursive: true, force: true }); }
};
process.on('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => { killAll(); process.kill(process.pid, signal); });
}

// A self-signed certificate for 127.0.0.1 and its key, written into `dir`.
function makeCertificate(dir) {
  const files = { cert: join(dir, 'tls.crt'), key: join(dir, 'tls.key') };
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', files.key, '-out', files.cert], { stdio: 'ignore' });
  return { ...files, ca: readFileSync(files.cert) };
}

// One kestrune process in its own directory, its log collected. Its admin API is
// reachable from the tests through `api`, with a session of its own. With `tls` it
// serves HTTPS with a certificate of its own in `this.tls` ({cert, key, ca}).
export class Service {
  constructor(divera, { tls = false } = {}) {
    this.divera = divera;
    this.credentials = { username: 'admin', password: 'Feuerwache-112-Test' };
    this.log = '';
    this.wantsTLS = tls;
  }

  async start() {
    this.dir = mkdtempSync(join(tmpdir(), 'kestrune-ui-'));
    if (this.wantsTLS) this.tls = makeCertificate(this.dir);
    const tlsFiles = this.tls ? { tls_cert_file: this.tls.cert, tls_key_file: this.tls.key } : {};
    // The OS hands out a free port, which another process may take before the
    // service binds it; then the service stops and we try again with another.
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      this.listen = `127.0.0.1:${port}`;
      this.origin = `${this.tls ? 'https' : 'http'}://${this.listen}`;
      const config = { ...sampleConfig(), server: { listen: this.listen, admin_username: 'admin', ...tlsFiles } };
      config.divera.base_url = this.divera.origin;
      writeFileSync(join(this.dir, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
      if (await this.#spawn()) return this;
      if (attempt === 3) {
        const { code, signal } = await this.exited;
        rmSync(this.dir, { recursive: true, force: true });
        throw new Error(`${BINARY} did not start (exit ${code ?? signal}):\n${this.log}`);
      }
    }
  }

  async #spawn() {
    this.log = '';
    const child = spawn(BINARY, ['-config', join(this.dir, 'config.json')], {
      env: { ...process.env, GATEWAY_ADMIN_PASSWORD: this.credentials.password },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.child = child;
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => { running.delete(child); resolve({ code, signal }); }));
    running.set(child, this.dir);
    child.stdout.on('data', (d) => { this.log += d; });
    child.stderr.on('data', (d) => { this.log += d; });
    let gone = false;
    this.exited.then(() => { gone = true; });
    const deadline = Date.now() + SERVICE_START_TIMEOUT_MS;
    while (!gone && Date.now() < deadline) {
      try {
        if ((await this.#fetch(`${this.origin}/healthz`)).ok) return true;
      } catch { /* not listening yet */ }
      await sleep(50);
    }
    if (!gone) { child.kill('SIGKILL'); await this.exited; }
    return false;
  }

  // Ends the process and removes its directory; fails when the service had died on
  // its own or reported a sanitizer finding.
  async stop() {
    if (!this.child) return;
    const child = this.child;
    this.child = null;
    const already = child.exitCode !== null || child.signalCode !== null;
    if (!already) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), SERVICE_STOP_TIMEOUT_MS);
      await this.exited;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
    if (already) throw new Error(`the service ended during the tests:\n${this.log}`);
    if (/AddressSanitizer|runtime error:/.test(this.log)) throw new Error(`sanitizer report:\n${this.log}`);
  }

  // A request to the service as fetch makes it, never following redirects; over TLS it
  // trusts the service's own certificate, which fetch cannot be told.
  #fetch(url, { method = 'GET', headers = {}, body } = {}) {
    if (!this.tls) return fetch(url, { method, headers, body, redirect: 'manual' });
    return new Promise((resolve, reject) => {
      const length = body === undefined ? {} : { 'content-length': Buffer.byteLength(body) };
      const req = httpsRequest(url, { method, headers: { ...headers, ...length }, ca: this.tls.ca }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({
          status: res.statusCode,
          ok: res.statusCode >= 200 && res.statusCode < 300,
          headers: { getSetCookie: () => res.headers['set-cookie'] ?? [] },
          text: async () => text,
        }));
      });
      req.on('error', reject);
      req.end(body);
    });
  }

  // Logs in as the login form does and keeps the session cookie.
  async #login() {
    const res = await this.#fetch(`${this.origin}/login`, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(this.credentials).toString(),
    });
    const cookie = (res.headers.getSetCookie?.() ?? []).find((c) => c.startsWith('ks_session='));
    if (res.status !== 303 || !cookie) throw new Error(`login as ${this.credentials.username} failed: ${res.status}`);
    this.cookie = cookie.split(';')[0];
  }

  // One admin API call from the test itself; answers {status, json}.
  async api(method, path, body) {
    for (let fresh = false; ; fresh = true) {
      if (!this.cookie || fresh) await this.#login();
      const res = await this.#fetch(this.origin + path, {
        method,
        headers: { cookie: this.cookie, 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      // The session ends when a test changes the admin user name or the password.
      if (res.status === 303 && !fresh) continue;
      const text = await res.text();
      let json;
      try { json = JSON.parse(text); } catch { json = text; }
      return { status: res.status, json };
    }
  }

  // The stored configuration, as the admin API shows it.
  async stored() {
    const { status, json } = await this.api('GET', '/ui/api/config');
    if (status !== 200) throw new Error(`GET /ui/api/config: ${status}`);
    return json;
  }

  // Stores `config` (the sample by default) with this service's listen address and
  // the fake Divera API, and sets the fake back to its sample answers.
  async reset(config = sampleConfig()) {
    this.divera.reset();
    const doc = structuredClone(config);
    doc.server.listen = this.listen;
    doc.server.admin_username = 'admin';
    doc.divera.base_url = this.divera.origin;
    const { status, json } = await this.api('PUT', '/ui/api/config', doc);
    if (status !== 200) throw new Error(`reset: ${status} ${JSON.stringify(json)}`);
    this.credentials.username = 'admin';
    this.cookie = undefined;
  }
}

// Starts a fake Divera API and a service that uses it; `options` as for Service.
export async function startService(options) {
  const divera = new FakeDivera();
  await divera.listen();
  try {
    return await new Service(divera, options).start();
  } catch (e) {
    await divera.close();
    throw e;
  }
}

export async function stopService(service) {
  if (!service) return;
  try { await service.stop(); } finally { await service.divera.close(); }
}

// ---- The page.

// Fills and sends the service's login form in `page`, which shows it already.
export async function submitLogin(page, { username, password }) {
  await page.fill('input[name="username"]', username);
  await page.fill('input[name="password"]', password);
  await Promise.all([page.waitForNavigation(), page.click('button:text-is("Anmelden")')]);
}

// Opens the admin page in a fresh context, where the gate sends the browser to the
// login form; logs in there, lands on the admin page and goes on to `path`. Collects console errors and
// uncaught exceptions in `errors`, the page's requests to the service in
// `requests` ({method, path, body, headers}) and any request elsewhere in
// `unexpected` (refused, so nothing leaves loopback). With waitForLoad the call
// returns once the configuration has been shown.
export async function openUI(browser, service, { viewport = { width: 1280, height: 800 }, path = '/ui/', waitForLoad = true, beforeGoto } = {}) {
  // The browser cannot be told the test's own certificate authority.
  const context = await browser.newContext({ viewport, locale: 'de-DE', ignoreHTTPSErrors: !!service.tls });
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  const unexpected = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  // Chromium logs what the Content-Security-Policy refuses as console errors; the
  // page's violation events are reported as well, so no refusal goes unseen should
  // a browser log one elsewhere.
  await context.addInitScript(() => document.addEventListener('securitypolicyviolation', (e) =>
    console.error(`Content-Security-Policy: refused ${e.effectiveDirective} ${e.blockedURI || 'inline'}`)));
  page.on('console', (m) => {
    // Chromium reports every non-2xx reply in the console; those replies are part of the tests.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource: the server responded with a status of')) {
      errors.push(`console: ${m.text()}`);
    }
  });
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.origin !== service.origin) return;
    let body = r.postData();
    try { body = body ? JSON.parse(body) : null; } catch { /* a form post */ }
    requests.push({ method: r.method(), path: url.pathname, body, headers: r.headers() });
  });
  await context.route((url) => url.origin !== service.origin, (route) => {
    unexpected.push(route.request().url());
    return route.abort();
  });
  if (beforeGoto) await beforeGoto(page);
  await page.goto(`${service.origin}/ui/`);
  if (new URL(page.url()).pathname !== '/login') throw new Error(`expected the login form, got ${page.url()}`);
  await submitLogin(page, service.credentials);
  if (new URL(page.url()).pathname !== '/ui/') throw new Error(`the login led to ${page.url()}`);
  if (path !== '/ui/') await page.goto(new URL(path, service.origin).href);
  if (waitForLoad) await page.waitForFunction(() => document.getElementById('metricMappings')?.textContent !== '–');
  return { context, page, errors, requests, unexpected };
}

// ---- One test file's fixture: a service (made with `serviceOptions`, see Service)
// and a browser for all its tests, the stored configuration set back to the sample
// before each test, and every page checked for errors and stray requests after it.
export function adminPageSuite(serviceOptions) {
  const suite = { service: null, browser: null, current: null };
  before(async () => {
    // Both are kept even when the other fails, so that `after` can end them.
    const [service, browser] = await Promise.allSettled([startService(serviceOptions), launchBrowser()]);
    suite.service = service.value;
    suite.browser = browser.value;
    if (service.status === 'rejected') throw service.reason;
    if (browser.status === 'rejected') throw browser.reason;
  });
  after(async () => {
    try { await suite.browser?.close(); } finally { await stopService(suite.service); }
  });
  beforeEach(() => suite.service.reset());
  afterEach(() => suite.finish());

  // Opens the logged-in admin page; see openUI.
  suite.open = async (options = {}) => {
    const ui = await openUI(suite.browser, suite.service, options);
    suite.current = ui;
    return ui;
  };
  // Closes the current page and checks that it logged no error and asked nothing of other hosts.
  suite.finish = async () => {
    const ui = suite.current;
    if (!ui) return;
    suite.current = null;
    await ui.context.close();
    assert.deepEqual(ui.errors, [], 'console errors or uncaught exceptions');
    assert.deepEqual(ui.unexpected, [], 'requests to other hosts');
  };
  return suite;
}
