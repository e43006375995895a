// Headless Chromium around the admin page. The page is opened under a base URL
// that is a parameter: against the fake admin API below (route interception, no
// traffic leaves the browser) or, later, against a running service.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
export const DEFAULT_BASE_URL = process.env.KESTRUNE_BASE_URL || 'http://127.0.0.1:18080';
export const UI_HTML = readFileSync(new URL('../../web/ui.html', import.meta.url), 'utf8');

// Each launch gets its own temporary profile from Playwright.
export function launchBrowser() {
  return chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

export const sampleConfig = () => ({
  version: 1,
  server: { listen: ':8080', admin_username: 'admin' },
  divera: { base_url: 'https://app.divera247.com', access_key: 'dv-7Qx9-secret', timeout_seconds: 15, dry_run: true },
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

export const sampleCatalog = () => ({
  units: [{ id: 101, label: 'FF Musterstadt' }, { id: 102, label: 'FF Nachbarort', subtitle: 'Kreis Süd' }],
  groups: [
    { id: 11, label: 'Atemschutz', subtitle: 'Einheit: FF Musterstadt · Cluster-ID 101' },
    { id: 12, label: 'Maschinisten' },
    { id: 13, label: 'Führungsgruppe', subtitle: 'Einheit: FF Nachbarort · Cluster-ID 102' },
  ],
  persons: [
    { id: 501, label: 'Anna Beispiel', subtitle: 'anna@example.org' },
    { id: 502, label: 'Ben Muster' },
  ],
  vehicles: [
    { id: 71, label: 'HLF 20', subtitle: 'Florian Musterstadt 1/46-1' },
    { id: 72, label: 'DLK 23/12' },
  ],
});

export const catalogReply = (overrides = {}) => ({
  catalog: sampleCatalog(),
  diagnostics: {
    available_ucr_count: 2, person_count: 2, person_source: 'v2 pull/all · cluster.consumer',
    v2_ucr_calls: 2, v2_ucr_successes: 2, v3_user_calls: 0, v3_user_successes: 0,
  },
  ok: true,
  warnings: [],
  ...overrides,
});

// The admin API as the service answers it, held in memory. Handlers are keyed
// "METHOD /path" and return {status, json} or {status, body, contentType, headers};
// tests replace single handlers. Every request is recorded. The fake answers
// inside the browser through route interception, or, after listen(), as a real
// HTTP server on a loopback port (the browser follows redirects only there).
export class FakeAdmin {
  constructor(baseURL = DEFAULT_BASE_URL) {
    this.origin = new URL(baseURL).origin;
    this.config = sampleConfig();
    this.requests = [];
    this.unexpected = [];
    this.server = null;
    this.handlers = {
      'GET /ui/api/config': () => ({ json: this.config }),
      'PUT /ui/api/config': (req) => {
        const stored = structuredClone(req.body);
        stored.version = 1;
        if (!stored.divera.base_url) stored.divera.base_url = 'https://app.divera247.com';
        this.config = stored;
        return { json: { ok: true, config: stored } };
      },
      'GET /ui/api/divera247/catalog': () => ({ json: catalogReply() }),
      'POST /ui/api/preview': () => ({ json: { kind: '', matched: false, payload: null } }),
    };
  }

  on(key, handler) { this.handlers[key] = handler; return this; }

  calls(key) { return this.requests.filter((r) => `${r.method} ${r.path}` === key); }

  async listen() {
    this.server = createServer(async (req, res) => {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      const url = new URL(req.url, this.origin);
      const r = this.#answer(req.method, url, Buffer.concat(chunks).toString('utf8'), req.headers);
      res.writeHead(r.status, { ...r.headers, ...(r.contentType ? { 'content-type': r.contentType } : {}) });
      res.end(r.body);
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this.origin;
  }

  async close() {
    if (this.server) await new Promise((resolve) => this.server.close(resolve));
    this.server = null;
  }

  async attach(page) {
    // Anything else is refused inside the browser, so a test never reaches the network.
    await page.route('**/*', (route) => { this.unexpected.push(route.request().url()); return route.abort(); });
    await page.route((url) => url.origin === this.origin, (route) => {
      if (this.server) return route.continue();
      const request = route.request();
      const r = this.#answer(request.method(), new URL(request.url()), request.postData(), request.headers());
      return route.fulfill({ status: r.status, contentType: r.contentType, headers: r.headers, body: r.body });
    });
  }

  #answer(method, url, text, headers) {
    let body = null;
    try { body = text ? JSON.parse(text) : null; } catch { body = text; }
    const req = { method, path: url.pathname, body, headers };
    this.requests.push(req);
    const handler = this.handlers[`${method} ${url.pathname}`];
    if (handler) {
      const r = handler(req);
      if (r.json !== undefined) return { status: r.status ?? 200, contentType: 'application/json', body: JSON.stringify(r.json) + '\n' };
      return { status: r.status ?? 200, contentType: r.contentType, headers: r.headers, body: r.body ?? '' };
    }
    if (method === 'GET' && url.pathname.startsWith('/ui/')) {
      return { status: 200, contentType: 'text/html; charset=utf-8', body: UI_HTML };
    }
    this.unexpected.push(url.href);
    return { status: 404, contentType: 'text/plain', body: 'not found\n' };
  }
}

// Opens the admin page in a fresh context and collects console errors and
// uncaught exceptions in `errors`. With waitForLoad the call returns once the
// configuration has been shown.
export async function openUI(browser, { baseURL = DEFAULT_BASE_URL, fake, viewport = { width: 1280, height: 800 }, path = '/ui/', waitForLoad = true, beforeGoto } = {}) {
  const context = await browser.newContext({ viewport, locale: 'de-DE' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    // Chromium reports every non-2xx reply in the console; those replies are part of the tests.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource: the server responded with a status of')) {
      errors.push(`console: ${m.text()}`);
    }
  });
  if (fake) await fake.attach(page);
  if (beforeGoto) await beforeGoto(page);
  await page.goto(new URL(path, baseURL).href);
  if (waitForLoad) await page.waitForFunction(() => document.getElementById('metricMappings').textContent !== '–');
  return { context, page, errors };
}
