// "Divera247": the access settings and the catalog of units, groups, persons and
// vehicles that the mapping editor offers as recipients.
import {$, api, busy, emit, listOf, num, setDirty, state, toast} from '../state.mjs';

export const id = 'divera';
export const title = 'Divera247';

const markup = `
  <div class="grid g2">
    <div class="card"><h2>Zugang</h2><p class="note">Der Accesskey wird persistent in der lokalen Konfiguration gespeichert.</p>
      <label class="field"><b>API-Basis-URL</b><input id="divBase" placeholder="https://app.divera247.com"></label>
      <div class="field"><label class="flabel" for="divKey">Accesskey<i class="req">*</i></label>
        <div class="row"><input id="divKey" type="password" class="mono" autocomplete="off"><button class="btn" id="divKeyToggle">Anzeigen</button></div></div>
      <div class="grid g2 gap12">
        <label class="field"><b>UCR-ID</b><input id="divUcr" type="number" min="0" placeholder="optional"><small class="help">Optional: UserClusterRelation für API-Aufrufe.</small></label>
        <label class="field"><b>Timeout (Sek.)</b><input id="divTimeout" type="number" min="1" max="300"></label>
      </div>
      <label class="field"><b>Wiederholen (Min.)</b><input id="divRetry" type="number" min="0" max="1440">
        <small class="help">Scheitert eine Zustellung, weil Divera247 gerade nicht erreichbar ist oder überlastet antwortet, wird sie gespeichert und so lange erneut gesendet (erst nach 5 Sekunden, dann in wachsenden Abständen bis 5 Minuten), bis Divera247 sie annimmt oder diese Minuten vergangen sind. Der Absender erhält dann 202 statt 502. 0 schaltet das Wiederholen aus. Eine Zustellung kann dabei doppelt ankommen, nie aber verloren gehen, solange die Minuten nicht verstrichen sind.</small></label>
      <label class="switch"><input id="divDry" type="checkbox">Dry-Run für schreibende Aufrufe</label>
      <p class="help">GET-Aufrufe zum Laden von Stammdaten bleiben möglich.</p>
    </div>
    <div class="card"><h2>Geladene Stammdaten</h2><p class="sub">Auswahl für die Empfänger der Zuordnungen.</p>
      <div class="counters">
        <div><b id="cntUnits">0</b><span>Einheiten</span></div>
        <div><b id="cntGroups">0</b><span>Gruppen</span></div>
        <div><b id="cntPersons">0</b><span>Personen</span></div>
        <div><b id="cntVehicles">0</b><span>Fahrzeuge</span></div>
      </div>
      <div class="notice" id="catalogNotice">Noch keine Stammdaten geladen.</div>
      <button class="btn primary" id="loadCatalogBtn">Verbindung prüfen &amp; Stammdaten laden</button>
    </div>
  </div>
`;

const COUNTERS = {units: 'cntUnits', groups: 'cntGroups', persons: 'cntPersons', vehicles: 'cntVehicles'};

function showCounters() {
  for (const [kind, id] of Object.entries(COUNTERS)) $(id).textContent = state.catalog[kind].length;
}

function setNotice(text, warn) {
  const n = $('catalogNotice');
  n.textContent = text;
  n.classList.toggle('warn', warn);
}

async function loadCatalog(shell) {
  if (!state.cfg) return toast('Divera247: Die Konfiguration wurde nicht geladen.', true);
  try {
    // Saving first makes the catalog request use the access settings on screen.
    shell.collect();
    await api('PUT', '/ui/api/config', state.cfg);
    const reply = await api('GET', '/ui/api/divera247/catalog');
    if (reply.catalog) {
      const c = reply.catalog;
      state.catalog = {units: listOf(c.units), groups: listOf(c.groups), persons: listOf(c.persons), vehicles: listOf(c.vehicles)};
    }
    showCounters();
    emit('catalog');
    const {catalog} = state;
    const counts = `${catalog.units.length} Einheiten, ${catalog.groups.length} Gruppen, ${catalog.persons.length} Personen, ${catalog.vehicles.length} Fahrzeuge`;
    const source = reply.diagnostics?.person_source ? ` Personenquelle: ${reply.diagnostics.person_source}.` : '';
    const notice = `Stammdaten geladen: ${counts}.${source}`;
    const warnings = listOf(reply.warnings);
    if (warnings.length) {
      emit('status', '', 'Verbunden mit Hinweisen');
      setNotice(notice + ' Hinweise: ' + warnings.join(' | '), true);
      toast('Divera247 geladen – mit Hinweisen', true);
    } else {
      emit('status', 'ok', 'Verbindung OK');
      setNotice(notice, false);
      toast('Divera247-Stammdaten erfolgreich geladen');
    }
    setDirty(false);
  } catch (e) {
    emit('status', 'bad', 'Fehler');
    setNotice(e.message, true);
    toast('Divera247: ' + e.message, true);
  }
}

export function mount(section, shell) {
  section.innerHTML = markup;
  for (const id of ['divBase', 'divKey', 'divUcr', 'divTimeout', 'divRetry', 'divDry']) $(id).addEventListener('input', () => setDirty(true));
  $('divKeyToggle').addEventListener('click', (e) => {
    const key = $('divKey'), show = key.type === 'password';
    key.type = show ? 'text' : 'password';
    e.target.textContent = show ? 'Verbergen' : 'Anzeigen';
  });
  $('loadCatalogBtn').addEventListener('click', (e) => busy(e.currentTarget, () => loadCatalog(shell)));
}

export function render(cfg) {
  showCounters();
  if (!cfg) return;
  const d = cfg.divera || {};
  $('divBase').value = d.base_url || '';
  $('divKey').value = d.access_key || '';
  $('divUcr').value = d.ucr ? d.ucr : '';
  $('divTimeout').value = d.timeout_seconds || 15;
  $('divRetry').value = d.retry_minutes || 0;
  $('divDry').checked = !!d.dry_run;
}

export function collect(cfg) {
  cfg.divera = {...cfg.divera,
    base_url: $('divBase').value.trim(),
    access_key: $('divKey').value.trim(),
    ucr: num($('divUcr').value, 0),
    timeout_seconds: num($('divTimeout').value, 15) || 15,
    dry_run: $('divDry').checked};
  // Left out when off, as a stored document without it reads.
  const retry = num($('divRetry').value, 0);
  if (retry > 0) cfg.divera.retry_minutes = retry;
  else delete cfg.divera.retry_minutes;
}
