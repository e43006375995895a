// "Übersicht": what the gateway does, how many mappings are active, the state of
// the Divera connection as the last catalog load found it, the last message and
// the failures of the last day from the journal, the mappings whose hourly cap holds
// deliveries back, and the endpoints.
import {$, api, listOf, on, state} from '../state.mjs';
import {localTime, outcomeBadge, refreshWhileShown} from '../journal.mjs';

export const id = 'overview';
export const title = 'Übersicht';

const markup = `
  <div class="hero"><h2>Gateway konfigurieren</h2><p>Benachrichtigungen aus ntfy, Gotify und Webhooks werden zu Alarmierungen, Mitteilungen und Terminen in Divera247.</p></div>
  <div class="grid g3">
    <div class="card tile"><span class="big" id="metricMappings">–</span><span class="lbl">aktive Zuordnungen</span></div>
    <div class="card tile"><span class="big">3</span><span class="lbl">Eingangstypen</span></div>
    <div class="card tile"><span class="big status"><span class="dot" id="diveraDot"></span><span id="diveraStatus">Nicht geprüft</span></span><span class="lbl">Divera247</span></div>
  </div>
  <div class="grid g2 mt18">
    <div class="card tile"><span class="big status" id="lastEntry">–</span><span class="lbl">Letzte Meldung <span id="lastEntryTime"></span></span></div>
    <div class="card tile"><span class="big" id="errors24h">–</span><span class="lbl">Fehler (24 h)</span></div>
  </div>
  <div class="notice warn mt18" id="cappedCard" hidden><b>Limit erreicht:</b> <span id="cappedList"></span></div>
  <div class="grid g2 mt18">
    <div class="card"><h2>Nächste Schritte</h2>
      <ol class="steps">
        <li>Divera247-Zugang hinterlegen und Stammdaten laden.</li>
        <li>Tokens für ntfy, Webhook und Gotify anlegen.</li>
        <li>Zuordnungen erstellen und mit der Vorschau testen.</li>
        <li>Dry-Run ausschalten, sobald die Tests erfolgreich sind.</li>
      </ol>
    </div>
    <div class="card"><h2>Endpunkte</h2><p class="sub">Hierhin senden die Quellen ihre Meldungen.</p>
      <div class="ep"><code>/ntfy/{topic}</code><span class="badge">ntfy</span></div>
      <div class="ep"><code>/message</code><span class="badge">Gotify</span></div>
      <div class="ep"><code>/in/webhook/{channel}</code><span class="badge">Webhook</span></div>
    </div>
  </div>
`;

function showMetric(cfg) {
  $('metricMappings').textContent = cfg ? String((cfg.mappings || []).filter((m) => m && m.enabled).length) : '–';
}

// `kind` is '', 'ok' or 'bad'.
function showStatus(kind, text) {
  $('diveraDot').className = 'dot' + (kind ? ' ' + kind : '');
  $('diveraStatus').textContent = text;
}

// The newest entry and the failed or partly failed deliveries of the last 24 hours;
// while the journal cannot answer, the cards say so.
async function showJournal() {
  try {
    const [page, stats] = await Promise.all([api('GET', '/ui/api/journal?limit=1'), api('GET', '/ui/api/journal/stats')]);
    const last = listOf(page.entries)[0];
    $('lastEntry').innerHTML = last ? outcomeBadge(last.outcome) : 'Noch keine';
    $('lastEntryTime').textContent = last ? localTime(last.received_at) : '';
    const day = stats.last_24h || {};
    $('errors24h').textContent = String((Number(day.failed) || 0) + (Number(day.partial) || 0));
  } catch (e) {
    $('lastEntry').textContent = '–';
    $('lastEntryTime').textContent = e.message;
    $('errors24h').textContent = '–';
  }
}

// Mappings held back by their cap within the last hour: a broken sender may be flooding.
async function showCapped() {
  try {
    const {capped} = await api('GET', '/ui/api/rules/capped');
    const list = listOf(capped);
    $('cappedList').textContent = list.map((c) => `${c.mapping_id} (seit ${localTime(c.since)}, wieder ab ${localTime(c.until)})`).join(', ') +
      (list.length ? ' – weitere Zustellungen dieser Zuordnungen werden unterdrückt.' : '');
    $('cappedCard').hidden = list.length === 0;
  } catch (e) {
    $('cappedCard').hidden = true;
  }
}

export function mount(section) {
  section.innerHTML = markup;
  on('mappings', () => showMetric(state.cfg));
  on('status', showStatus);
  refreshWhileShown(section, showJournal);
  refreshWhileShown(section, showCapped);
}

export function render(cfg) {
  showMetric(cfg);
}

export function collect() {}
