// "Verlauf": every message the service accepted, newest first, with the Divera
// requests made for it; filters, older pages, a detail view per entry, and the
// senders that were turned away. Everything a sender wrote is shown as text.
import {$, api, busy, esc, listOf, on, state} from '../state.mjs';
import {OUTCOMES, localTime, outcomeBadge, refreshWhileShown} from '../journal.mjs';

export const id = 'history';
export const title = 'Verlauf';

const PAGE_SIZE = 50;

const markup = `
  <div class="card">
    <div class="bar"><div><h2>Verlauf</h2><p class="sub">Jede angenommene Meldung mit den Anfragen an Divera247. Aktualisiert sich alle 5 Sekunden.</p></div></div>
    <div class="filters">
      <select id="hOutcome" aria-label="Ergebnis"></select>
      <select id="hSource" aria-label="Quelle"></select>
      <input id="hSearch" type="search" placeholder="Titel oder Meldung durchsuchen" aria-label="Suche">
    </div>
    <div class="notice warn" id="historyNotice" hidden></div>
    <div class="tablewrap"><table>
      <thead><tr><th>Zeit</th><th>Quelle</th><th>Kanal</th><th>Titel</th><th>Ergebnis</th><th>Regeln</th></tr></thead>
      <tbody id="historyRows"></tbody>
    </table></div>
    <p class="empty" id="historyEmpty" hidden></p>
    <button class="btn" id="historyMore" hidden>Ältere laden</button>
  </div>
  <div class="grid g2 mt18">
    <div class="card"><h2>Abgewiesene Absender</h2><p class="sub">Anfragen ohne gültiges Token, je Quelle und Kanal.</p>
      <div class="tablewrap"><table>
        <thead><tr><th>Quelle</th><th>Kanal</th><th>Anzahl</th><th>Zuletzt</th><th>Adresse</th></tr></thead>
        <tbody id="refusedRows"></tbody>
      </table></div>
      <p class="empty" id="refusedEmpty">Keine abgewiesenen Anfragen.</p>
    </div>
    <div class="card"><h2>Journal</h2>
      <p class="sub" id="journalState">–</p>
      <p class="note" id="journalFacts"></p>
    </div>
  </div>
`;

// The detail view, a dialog over the page like the mapping editor.
const modalMarkup = `
  <div class="overlay" id="entryModal" hidden>
    <div class="modal" role="dialog" aria-modal="true" aria-labelledby="entryTitle">
      <div class="mhead"><h2 id="entryTitle"></h2><button class="btn ghost" data-close aria-label="Schließen">✕</button></div>
      <div class="mbody" id="entryBody"></div>
      <div class="mfoot"><button class="btn" data-close>Schließen</button></div>
    </div>
  </div>
`;

// The entries shown, newest first, and the key of the next older page.
let entries = [];
let nextBefore = null;

const sourceLabel = (word) => state.vocabulary.sources.find((s) => s.word === word)?.label ?? word;

function filterQuery() {
  const q = new URLSearchParams({limit: String(PAGE_SIZE)});
  for (const [name, el] of [['outcome', 'hOutcome'], ['source', 'hSource'], ['q', 'hSearch']]) {
    const v = $(el).value.trim();
    if (v) q.set(name, v);
  }
  return q;
}

const filtered = () => [...filterQuery().keys()].length > 1;

function rules(e) {
  const names = listOf(e.deliveries).map((d) => d.mapping_name || d.mapping_id);
  return names.length ? esc(names.join(', ')) : '<span class="muted">–</span>';
}

function renderEntries() {
  $('historyRows').innerHTML = entries.map((e) => `<tr>
<td>${esc(localTime(e.received_at))}</td>
<td><span class="badge">${esc(sourceLabel(e.source))}</span></td>
<td>${esc(e.channel)}</td>
<td><button class="link" data-id="${esc(e.id)}">${esc(e.title || '(ohne Titel)')}</button></td>
<td>${outcomeBadge(e.outcome)}</td>
<td>${rules(e)}</td>
</tr>`).join('');
  const empty = $('historyEmpty');
  empty.hidden = entries.length > 0;
  empty.textContent = filtered() ? 'Keine Meldung passt zu den Filtern.' : 'Noch keine Meldungen im Verlauf.';
  $('historyMore').hidden = nextBefore === null;
}

function showProblem(text) {
  const n = $('historyNotice');
  n.hidden = !text;
  n.textContent = text || '';
}

// The newest page with the filters on screen; `fresh` replaces the list, otherwise
// entries newer than those shown are put on top and the older pages stay.
async function loadNewest(fresh) {
  const asked = filterQuery().toString();
  try {
    const page = await api('GET', '/ui/api/journal?' + asked);
    // The filters changed while this request was out: its answer is for another list.
    if (filterQuery().toString() !== asked) return;
    const got = listOf(page.entries);
    const newest = entries[0]?.id ?? 0;
    // More came meanwhile than a page holds: the list starts over rather than show a gap.
    const gap = page.next_before != null && got.length > 0 && got.at(-1).id > newest;
    if (fresh || entries.length === 0 || gap) {
      entries = got;
      nextBefore = page.next_before ?? null;
    } else {
      entries = [...got.filter((e) => e.id > newest), ...entries];
    }
    showProblem('');
  } catch (e) {
    showProblem(e.message);
  }
  renderEntries();
}

async function loadOlder() {
  if (nextBefore === null) return;
  const q = filterQuery();
  q.set('before', String(nextBefore));
  try {
    const page = await api('GET', '/ui/api/journal?' + q.toString());
    entries = [...entries, ...listOf(page.entries)];
    nextBefore = page.next_before ?? null;
    showProblem('');
  } catch (e) {
    showProblem(e.message);
  }
  renderEntries();
}

async function loadStats() {
  try {
    const s = await api('GET', '/ui/api/journal/stats');
    const refused = listOf(s.refused);
    $('refusedRows').innerHTML = refused.map((r) => `<tr>
<td><span class="badge">${esc(sourceLabel(r.source))}</span></td>
<td>${esc(r.channel || '–')}</td>
<td>${esc(r.count)}</td>
<td>${esc(localTime(r.last_at))}</td>
<td><code>${esc(r.last_address)}</code></td>
</tr>`).join('');
    $('refusedEmpty').hidden = refused.length > 0;
    const ok = s.journal === 'ok';
    $('journalState').textContent = ok ? 'Das Journal schreibt.' : `Journal: ${s.journal}`;
    $('journalState').classList.toggle('bad', !ok);
    const mib = (Number(s.database_bytes) / 1048576).toLocaleString('de-DE', {maximumFractionDigits: 1});
    $('journalFacts').textContent = `Größe: ${mib} MiB · Verworfene Einträge (Warteschlange voll): ${Number(s.dropped) || 0}`;
  } catch (e) {
    $('journalState').textContent = e.message;
    $('journalState').classList.add('bad');
  }
}

const refresh = () => Promise.all([loadNewest(false), loadStats()]);

// ---- the detail view ----

function block(label, body) {
  return `<div class="result"><div>${esc(label)}</div><pre>${esc(body)}</pre></div>`;
}

// JSON text indented for reading; anything else as it is.
function pretty(text) {
  try { return JSON.stringify(JSON.parse(text), null, 2); } catch { return String(text ?? ''); }
}

const ms = (v) => `${Number(v).toLocaleString('de-DE', {maximumFractionDigits: 1})} ms`;

function facts(pairs) {
  return `<dl class="facts">${pairs.map(([k, v]) => `<dt>${esc(k)}</dt><dd>${v}</dd>`).join('')}</dl>`;
}

function deliveryMarkup(d, i) {
  const status = d.dry_run ? 'Dry-Run (nichts gesendet)' : d.status ? `HTTP ${esc(d.status)}` : 'keine Antwort';
  const pairs = [
    ['Regel', `${esc(d.mapping_name || d.mapping_id)} <code>${esc(d.mapping_id)}</code>`],
    ['Anfrage', d.method ? `<code>${esc(d.method)} ${esc(d.path)}</code>` : d.suppressed ? `unterdrückt: ${esc(d.suppressed)}` : 'nicht gesendet'],
    ['Status', status + (d.uncertain ? ' · Divera hat die Anfrage womöglich trotzdem ausgeführt' : '')],
    ['Dauer', esc(ms(d.duration_ms))],
  ];
  if (d.object_id !== null && d.object_id !== undefined) pairs.push(['Divera-ID', esc(d.object_id)]);
  if (d.error) pairs.push(['Fehler', `<span class="errtext">${esc(d.error)}</span>`]);
  return `<h3>Anfrage ${i + 1} an Divera247</h3>${facts(pairs)}` +
    (d.request_body ? block('Gesendet', pretty(d.request_body)) : '') +
    (d.response ? block('Antwort', pretty(d.response)) : '');
}

async function openEntry(entryId) {
  let e;
  try {
    e = await api('GET', '/ui/api/journal/' + encodeURIComponent(entryId));
  } catch (err) {
    showProblem(err.message);
    return;
  }
  $('entryTitle').textContent = e.title || '(ohne Titel)';
  const deliveries = listOf(e.deliveries);
  $('entryBody').innerHTML = '<h3>Meldung</h3>' + facts([
    ['Zeit', esc(localTime(e.received_at))],
    ['Quelle', esc(sourceLabel(e.source))],
    ['Kanal', esc(e.channel || '–')],
    ['Ergebnis', outcomeBadge(e.outcome) + ` <span class="muted">Antwort an den Absender: HTTP ${esc(e.reply_status)}</span>`],
    ['Priorität', esc(e.priority)],
    ['Adresse', esc(e.address || '–')],
    ['Absender', `<code>${esc(e.sender_address)}</code> · ${esc(e.body_size)} Bytes`],
    ['Dauer', esc(ms(e.duration_ms))],
  ]) + block('Nachricht', e.message || '') +
    (e.raw ? block(e.raw_truncated ? 'Empfangene Felder (gekürzt)' : 'Empfangene Felder', pretty(e.raw)) : '') +
    (deliveries.length ? deliveries.map(deliveryMarkup).join('') : '<p class="empty">Keine Anfrage an Divera247.</p>');
  $('entryModal').hidden = false;
  document.body.classList.add('modal-open');
}

function closeEntry() {
  $('entryModal').hidden = true;
  document.body.classList.remove('modal-open');
}

function fillSources() {
  const offered = state.vocabulary.sources.filter((s) => s.word !== 'any');
  $('hSource').innerHTML = '<option value="">Alle Quellen</option>' +
    offered.map((s) => `<option value="${esc(s.word)}">${esc(s.label)}</option>`).join('');
}

export function mount(section) {
  section.innerHTML = markup;
  $('toast').insertAdjacentHTML('beforebegin', modalMarkup);
  $('hOutcome').innerHTML = '<option value="">Alle Ergebnisse</option>' +
    OUTCOMES.map((o) => `<option value="${esc(o.word)}">${esc(o.label)}</option>`).join('');
  fillSources();
  on('vocabulary', fillSources);
  for (const el of ['hOutcome', 'hSource']) $(el).addEventListener('change', () => loadNewest(true));
  let typing = 0;
  $('hSearch').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => loadNewest(true), 300);
  });
  $('historyMore').addEventListener('click', (e) => busy(e.currentTarget, loadOlder));
  $('historyRows').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-id]');
    if (b) openEntry(b.dataset.id);
  });
  $('entryModal').addEventListener('click', (e) => {
    if (e.target.closest('[data-close]') || e.target === $('entryModal')) closeEntry();
  });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && !$('entryModal').hidden) closeEntry(); });
  refreshWhileShown(section, refresh);
}

// The history is no part of the configuration.
export function render() {}
export function collect() {}
