// "Eingänge": whether senders need a token at all, and the token editors of ntfy
// (per topic), webhooks (per channel) and Gotify (a list), which warn of tokens
// short enough to guess and make long random ones.
import {$, esc, setDirty} from '../state.mjs';

export const id = 'ingress';
export const title = 'Eingänge';

const markup = `
  <div class="card mb18">
    <label class="switch"><input id="allowUnauth" type="checkbox">Unauthentifizierte Eingänge erlauben</label>
    <p class="help">Für produktiven Betrieb nicht empfohlen. Ist dies aus, muss ein passender Token vorhanden sein.</p>
    <label class="field mt18"><b>Meldungen ohne passende Zuordnung</b><select id="unmatched"><option value="ignore">Annehmen und ignorieren (200)</option><option value="error">Als Fehler beantworten (502)</option></select>
      <small class="help">Monitoring-Systeme wie Alertmanager wiederholen jede Meldung, die mit einem Fehler beantwortet wird. „Annehmen und ignorieren“ verhindert das; im Journal steht die Meldung in beiden Fällen als „keine Zuordnung“.</small></label>
  </div>
  <div class="grid" id="tokenCards">
    <div class="card" data-kind="ntfy"><h2>ntfy</h2><p class="sub">Token pro Topic. <code>*</code> gilt als Fallback für alle Topics.</p><div id="ntfyRows"></div><button class="btn sm" data-act="add">+ Token hinzufügen</button></div>
    <div class="card" data-kind="webhook"><h2>Webhook</h2><p class="sub">Token pro Kanal. <code>*</code> gilt als Fallback für alle Kanäle.</p><div id="webhookRows"></div><button class="btn sm" data-act="add">+ Token hinzufügen</button></div>
    <div class="card" data-kind="gotify"><h2>Gotify</h2><p class="sub">Ein oder mehrere akzeptierte App-Tokens.</p><div id="gotifyRows"></div><button class="btn sm" data-act="add">+ Token hinzufügen</button></div>
  </div>
`;

// Token rows as typed; collected into cfg.ingress only when saving. A row whose token
// was made here shows it, so that it can be copied to the sender.
const tokens = {ntfy: [], webhook: [], gotify: []};

// Shorter tokens can be guessed, even at the service's limit of guesses per address.
const MIN_TOKEN_LENGTH = 16;
const isShort = (token) => token.trim() !== '' && token.trim().length < MIN_TOKEN_LENGTH;

// 32 characters of the URL-safe Base64 alphabet, each from one random byte: 192 bits,
// and usable in a query without escaping.
const TOKEN_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
function newToken() {
  return Array.from(crypto.getRandomValues(new Uint8Array(32)), (b) => TOKEN_ALPHABET[b & 63]).join('');
}

function renderTokens() {
  for (const kind of Object.keys(tokens)) {
    const keyed = kind !== 'gotify';
    const keyHint = kind === 'ntfy' ? 'Topic' : 'Kanal';
    $(kind + 'Rows').innerHTML = tokens[kind].length ? tokens[kind].map((r, i) =>
      `<div class="trow${keyed ? '' : ' one'}" data-i="${i}">` +
      (keyed ? `<input data-f="key" placeholder="${keyHint}" value="${esc(r.key)}">` : '') +
      `<input type="${r.shown ? 'text' : 'password'}" class="mono" data-f="token" autocomplete="off" placeholder="${keyed ? 'Token' : 'Gotify-Token'}" value="${esc(r.token)}">` +
      '<button class="btn sm" data-act="generate">Token erzeugen</button>' +
      '<button class="btn ghost sm" data-act="remove">Entfernen</button>' +
      `<small class="help warn" data-warn${isShort(r.token) ? '' : ' hidden'}>Kürzer als ${MIN_TOKEN_LENGTH} Zeichen – leicht zu erraten. „Token erzeugen“ macht einen sicheren.</small>` +
      '</div>').join('')
      : '<p class="empty">Noch kein Token.</p>';
  }
}

export function mount(section) {
  section.innerHTML = markup;
  $('allowUnauth').addEventListener('input', () => setDirty(true));
  $('unmatched').addEventListener('input', () => setDirty(true));
  const cards = $('tokenCards');
  cards.addEventListener('input', (e) => {
    const row = e.target.closest('.trow'), kind = e.target.closest('[data-kind]')?.dataset.kind;
    if (!row || !kind) return;
    tokens[kind][row.dataset.i][e.target.dataset.f] = e.target.value;
    if (e.target.dataset.f === 'token') row.querySelector('[data-warn]').hidden = !isShort(e.target.value);
    setDirty(true);
  });
  cards.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-act]'), kind = e.target.closest('[data-kind]')?.dataset.kind;
    if (!b || !kind) return;
    const i = Number(b.closest('.trow')?.dataset.i);
    if (b.dataset.act === 'add') tokens[kind].push(kind === 'gotify' ? {token: ''} : {key: '', token: ''});
    else if (b.dataset.act === 'generate') Object.assign(tokens[kind][i], {token: newToken(), shown: true});
    else tokens[kind].splice(i, 1);
    renderTokens();
    setDirty(true);
  });
}

export function render(cfg) {
  if (cfg) {
    const g = cfg.ingress || {};
    $('allowUnauth').checked = !!g.allow_unauthenticated;
    // A document from before the choice existed answers such messages as failures.
    $('unmatched').value = g.unmatched === 'ignore' ? 'ignore' : 'error';
    tokens.ntfy = Object.entries(g.ntfy_tokens || {}).map(([key, token]) => ({key, token}));
    tokens.webhook = Object.entries(g.webhook_tokens || {}).map(([key, token]) => ({key, token}));
    tokens.gotify = (g.gotify_tokens || []).map((token) => ({token}));
  }
  renderTokens();
}

// A row counts only with both a key and a token; of two rows with the same key the later wins.
export function collect(cfg) {
  const toMap = (rows) => {
    const out = Object.create(null);
    for (const r of rows) { const k = r.key.trim(), t = r.token.trim(); if (k && t) out[k] = t; }
    return out;
  };
  const unmatched = $('unmatched').value;
  cfg.ingress = {...cfg.ingress,
    allow_unauthenticated: $('allowUnauth').checked,
    // A document without the member reads as "error"; it stays without one until changed.
    ...(unmatched !== 'error' || cfg.ingress?.unmatched ? {unmatched} : {}),
    ntfy_tokens: toMap(tokens.ntfy),
    webhook_tokens: toMap(tokens.webhook),
    gotify_tokens: tokens.gotify.map((r) => r.token.trim()).filter(Boolean)};
}
