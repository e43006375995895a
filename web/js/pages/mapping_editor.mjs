// The mapping editor: a dialog over the page that edits a working copy of one
// mapping, checks it with the service's preview, and applies it to the list.
import {$, api, busy, emit, esc, num, on, setDirty, state, toast} from '../state.mjs';
import {collectRecipients, mountRecipients, openRecipients, renderRecipients} from './mapping_recipients.mjs';

const markup = `
<div class="overlay" id="mappingModal" hidden>
<div class="modal" role="dialog" aria-modal="true" aria-labelledby="modalTitle">
  <div class="mhead"><h2 id="modalTitle">Neue Zuordnung</h2><button class="btn ghost" data-close aria-label="Schließen">✕</button></div>
  <div class="mbody">
    <h3>Grunddaten</h3>
    <div class="grid g2 pair">
      <label class="field"><b>Name<i class="req">*</i></b><input id="mName"></label>
      <label class="field"><b>Interne ID<i class="req">*</i></b><input id="mId"><small class="help">Eindeutiger technischer Schlüssel, z. B. <code>leitstelle-feuer</code></small></label>
    </div>
    <label class="switch"><input id="mEnabled" type="checkbox">Zuordnung aktiv</label>

    <h3>Wann soll die Regel greifen?</h3>
    <div class="grid g2 pair">
      <label class="field"><b>Eingang</b><select id="mSource"></select></label>
      <label class="field"><b>Mindest-Priorität</b><input id="mPriority" type="number" min="0" placeholder="0 = egal"></label>
      <label class="field"><b>Kanal / Topic (Regex)</b><input id="mChannel" class="mono" placeholder="^alarm$"></label>
      <label class="field"><b>Eingangs-Titel (Regex)</b><input id="mTitleRegex" class="mono" placeholder="optional"></label>
      <label class="field"><b>Meldung (Regex)</b><input id="mMessageRegex" class="mono" placeholder="optional"></label>
    </div>
    <p class="help pull-up">Leere Felder bedeuten „egal“. Reguläre Ausdrücke werden vor dem Speichern serverseitig geprüft.</p>

    <h3>Was soll in Divera247 entstehen?</h3>
    <div class="grid g2 pair">
      <label class="field"><b>Typ</b><select id="mTarget"></select></label>
      <label class="field"><b>Empfänger-Auswahl</b><select id="mNotifyType"><option value="2">Alle der aktuellen Einheit</option><option value="3">Ausgewählte Gruppen</option><option value="4">Ausgewählte Personen</option><option value="1">Einheitsübergreifend</option></select></label>
    </div>
    <label class="field"><b>Stichwort<i class="req">*</i></b><input id="mKeyword" class="mono" placeholder="z. B. {{.Title}}"><small class="help">Wird als Divera247-Feld <code>title</code> gesendet. Vorlagen: <code>{{.Title}}</code>, <code>{{.Message}}</code>, <code>{{.Channel}}</code>, <code>{{.Priority}}</code></small></label>
    <label class="field"><b>Meldung</b><textarea id="mText" class="mono" placeholder="{{.Message}}"></textarea></label>
    <label class="field"><b>Einsatzort / Adresse</b><input id="mAddress" class="mono" placeholder="{{.Address}}"></label>

    <details class="advanced" id="advancedBlock"><summary><h3>Erweitert</h3></summary>
      <p class="help">Für Monitoring-Systeme (Alertmanager, Grafana, Uptime Kuma), die bei jeder Auswertung erneut senden und „behoben“ melden. Alle Felder sind optional; <code>.Raw</code> enthält das JSON des Absenders.</p>
      <label class="field"><b>Bedingung</b><input id="mCondition" class="mono" placeholder='{{if eq .Raw.status "firing"}}ja{{end}}'><small class="help">Die Regel greift nur, wenn die Vorlage etwas anderes als leer, <code>false</code> oder <code>0</code> ergibt. Beispiel Alertmanager: <code>{{if eq .Raw.status "firing"}}ja{{end}}</code></small></label>
      <label class="field"><b>Schlüssel</b><input id="mKeyTemplate" class="mono" placeholder="{{.Raw.groupKey}}"><small class="help">Was zwei Meldungen zur selben macht. Leer: Stichwort, Meldung und Adresse zusammen. Für „Alarm beenden“ nötig und in beiden Regeln gleich, z. B. <code>{{.Raw.groupKey}}</code>.</small></label>
      <div class="grid g2 pair">
        <label class="field"><b>Wiederholungen unterdrücken (Sekunden)</b><input id="mRepeat" type="number" min="0" max="31536000" placeholder="0 = aus"><small class="help">Dieselbe Meldung (gleicher Schlüssel) innerhalb dieser Zeit erneut: nichts wird gesendet.</small></label>
        <label class="field"><b>Höchstens pro Stunde</b><input id="mMaxPerHour" type="number" min="0" max="100000" placeholder="0 = unbegrenzt"><small class="help">Bremse gegen Alarmfluten eines fehlerhaften Absenders; darüber hinaus wird unterdrückt.</small></label>
      </div>
      <label class="field"><b>Einsatznummer</b><input id="mForeignId" class="mono" placeholder="{{.Raw.groupKey}}"><small class="help">Wird als Divera247-Feld <code>foreign_id</code> gesendet (Alarme und Termine), wenn nicht leer.</small></label>
    </details>

    <h3>Empfänger</h3>
    <div class="picker" id="routesBlock" hidden>
      <span class="flabel">Einheiten und Empfängerart</span>
      <div id="routeRows"></div>
      <button class="btn sm" id="addRouteBtn">+ Einheit hinzufügen</button>
      <p class="help">Für jede ausgewählte Einheit wird festgelegt, ob dort alle, Gruppen oder Personen alarmiert werden.</p>
    </div>
    <div class="grid g3 pair" id="pickers">
      <div class="picker" data-kind="groups"><span class="flabel">Gruppen</span><input type="search" id="search-groups" placeholder="Suchen …"><div class="box" id="cat-groups"></div><input id="manualGroups" placeholder="Zusätzliche IDs: 1,2,3"></div>
      <div class="picker" data-kind="persons"><span class="flabel">Personen</span><input type="search" id="search-persons" placeholder="Suchen …"><div class="box" id="cat-persons"></div><input id="manualPersons" placeholder="Zusätzliche IDs: 1,2,3"></div>
      <div class="picker" data-kind="vehicles"><span class="flabel">Fahrzeuge</span><input type="search" id="search-vehicles" placeholder="Suchen …"><div class="box" id="cat-vehicles"></div><input id="manualVehicles" placeholder="Zusätzliche IDs: 1,2,3"></div>
    </div>

    <h3>Versandwege</h3>
    <div class="checks">
      <label><input type="checkbox" id="mPush">Push</label>
      <label><input type="checkbox" id="mSms">SMS</label>
      <label><input type="checkbox" id="mCall">Sprachanruf</label>
      <label><input type="checkbox" id="mMail">E-Mail</label>
      <label><input type="checkbox" id="mPager">Pager</label>
      <label><input type="checkbox" id="mPrivate">Privatmodus</label>
    </div>

    <h3>Test &amp; Vorschau</h3>
    <div class="grid g3 pair">
      <label class="field"><b>Quelle</b><select id="pvSource"></select></label>
      <label class="field"><b>Kanal</b><input id="pvChannel" value="alarm"></label>
      <label class="field"><b>Priorität</b><input id="pvPriority" type="number" value="5"></label>
      <label class="field"><b>Eingangs-Titel</b><input id="pvTitle" value="FEUER 2"></label>
      <label class="field"><b>Adresse</b><input id="pvAddress" value="Musterstraße 1"></label>
    </div>
    <label class="field"><b>Meldung</b><textarea id="pvMessage">Rauchentwicklung in Gebäude</textarea></label>
    <label class="field"><b>Rohdaten (JSON, optional)</b><textarea id="pvRaw" class="mono" placeholder='{"status":"firing","groupKey":"{}:{alertname=\"HostDown\"}"}'></textarea><small class="help">Das JSON des Absenders, wie es Vorlagen als <code>.Raw</code> sehen.</small></label>
    <button class="btn mb12" id="previewBtn">Regel prüfen</button>
    <p class="notice" id="previewWay" hidden></p>
    <div class="result"><div>Ergebnis</div><pre id="previewResult">Noch nicht geprüft.</pre></div>
  </div>
  <div class="mfoot"><button class="btn" data-close>Abbrechen</button><button class="btn primary" id="applyMappingBtn">Zuordnung übernehmen</button></div>
</div>
</div>
`;

const blankMapping = () => ({
  id: '', name: '', enabled: true, source: 'any', channel_regex: '', title_regex: '', message_regex: '',
  min_priority: 0, target: 'alarm', title_template: '{{.Title}}', text_template: '{{.Message}}',
  address_template: '{{.Address}}', notification_type: 2, clusters: [], cluster_routes: {},
  groups: [], users: [], vehicles: [], send_push: true, send_sms: false, send_call: false,
  send_mail: false, send_pager: false, private_mode: false, extra: {},
});
const TRIMMED = {mName: 'name', mId: 'id', mChannel: 'channel_regex', mTitleRegex: 'title_regex', mMessageRegex: 'message_regex'};
const TEMPLATES = {mKeyword: 'title_template', mText: 'text_template', mAddress: 'address_template'};
// The members of "Erweitert": left out of the mapping while empty, so that a mapping
// without them stays exactly as it was.
const ADVANCED = {mCondition: 'condition_template', mKeyTemplate: 'key_template', mForeignId: 'foreign_id_template'};
const NUMBERS = {mRepeat: 'repeat_seconds', mMaxPerHour: 'max_per_hour'};
const FLAGS = {mPush: 'send_push', mSms: 'send_sms', mCall: 'send_call', mMail: 'send_mail', mPager: 'send_pager', mPrivate: 'private_mode'};

// The mapping being edited, its position in the list (-1 for a new one).
let draft = null;
let editingIndex = -1;

const options = (choices) => choices.map(([value, label]) => `<option value="${esc(value)}">${esc(label)}</option>`).join('');

// The source and target choices are the words the service knows. A test message
// comes from a real sender, so the preview offers every source but "any".
function showChoices() {
  const {sources, targets} = state.vocabulary;
  $('mSource').innerHTML = options(sources.map((s) => [s.word, s.label]));
  $('mTarget').innerHTML = options(targets.map((t) => [t.word, t.label]));
  $('pvSource').innerHTML = options(sources.filter((s) => s.word !== 'any').map((s) => [s.word, s.word]));
}

// Opens the editor on the mapping at `index` of the list, or on a new one for -1.
export function openEditor(index) {
  editingIndex = index;
  draft = structuredClone(index >= 0 ? state.cfg.mappings[index] : blankMapping());
  $('modalTitle').textContent = index >= 0 ? 'Zuordnung bearbeiten' : 'Neue Zuordnung';
  for (const [id, key] of Object.entries({...TRIMMED, ...TEMPLATES, ...ADVANCED})) $(id).value = draft[key] ?? '';
  $('mEnabled').checked = !!draft.enabled;
  $('mSource').value = draft.source || 'any';
  $('mPriority').value = draft.min_priority ?? 0;
  for (const [id, key] of Object.entries(NUMBERS)) $(id).value = draft[key] || '';
  // Open where something is set, so that no rule hides in a closed section.
  $('advancedBlock').open = !!(draft.condition_template || draft.key_template || draft.repeat_seconds ||
    draft.max_per_hour || draft.foreign_id_template);
  // A stored alias such as "alarms" matches no choice and leaves the type unselected.
  $('mTarget').value = draft.target || 'alarm';
  $('mNotifyType').value = String(draft.notification_type || 2);
  for (const [id, key] of Object.entries(FLAGS)) $(id).checked = !!draft[key];
  $('previewResult').textContent = 'Noch nicht geprüft.';
  $('previewWay').hidden = true;
  openRecipients(draft);
  $('mappingModal').hidden = false;
  document.body.classList.add('modal-open');
  $('mName').focus();
}

function closeEditor() {
  draft = null;
  editingIndex = -1;
  $('mappingModal').hidden = true;
  document.body.classList.remove('modal-open');
}

function collectDraft() {
  for (const [id, key] of Object.entries(TRIMMED)) draft[key] = $(id).value.trim();
  for (const [id, key] of Object.entries(TEMPLATES)) draft[key] = $(id).value;
  for (const [id, key] of Object.entries(FLAGS)) draft[key] = $(id).checked;
  draft.enabled = $('mEnabled').checked;
  draft.source = $('mSource').value;
  draft.min_priority = num($('mPriority').value, 0);
  for (const [id, key] of Object.entries(ADVANCED)) {
    if ($(id).value.trim()) draft[key] = $(id).value; else delete draft[key];
  }
  for (const [id, key] of Object.entries(NUMBERS)) {
    const n = num($(id).value, 0);
    if (n) draft[key] = n; else delete draft[key];
  }
  draft.target = $('mTarget').value;
  draft.notification_type = num($('mNotifyType').value, 0);
  collectRecipients(draft);
}

function applyDraft() {
  collectDraft();
  if (!draft.name || !draft.id || !draft.title_template) return toast('Name, interne ID und Stichwort sind Pflichtfelder.', true);
  const list = state.cfg.mappings || (state.cfg.mappings = []);
  if (list.some((m, i) => i !== editingIndex && m.id === draft.id)) return toast('Diese interne ID ist bereits vergeben.', true);
  if (closes(draft.target) && !draft.key_template) return toast('Zum Beenden wird ein Schlüssel benötigt.', true);
  if (editingIndex >= 0) list[editingIndex] = structuredClone(draft); else list.push(structuredClone(draft));
  emit('mappings');
  setDirty(true);
  closeEditor();
}

// Whether the target word names the kind that closes alarms, as the service says.
function closes(word) {
  const wanted = String(word ?? '').toLowerCase();
  return state.vocabulary.targets.some((t) => t.action === 'close' && (t.word === wanted || (t.aliases || []).includes(wanted)));
}

// The first line of the preview: which way the rule would go with what the service remembers.
function wayText(reply) {
  switch (reply.way) {
    case 'condition_false': return 'Bedingung nicht erfüllt – die Regel greift nicht.';
    case 'suppressed': return 'Würde unterdrückt: ' + reply.reason + (reply.until ? ' (bis ' + new Date(reply.until).toLocaleString('de-DE') + ')' : '');
    case 'close': return 'Würde Alarm #' + reply.alarm_id + ' beenden.';
    default: return 'Würde senden.';
  }
}

async function preview() {
  const out = $('previewResult'), way = $('previewWay');
  way.hidden = true;
  collectDraft();
  const message = {
    source: $('pvSource').value, channel: $('pvChannel').value, title: $('pvTitle').value,
    message: $('pvMessage').value, address: $('pvAddress').value, priority: num($('pvPriority').value, 0),
  };
  const raw = $('pvRaw').value.trim();
  if (raw) {
    try { message.raw = JSON.parse(raw); } catch (e) { out.textContent = 'Rohdaten sind kein gültiges JSON: ' + e.message; return; }
  }
  try {
    const reply = await api('POST', '/ui/api/preview', {mapping: draft, message});
    if (reply.way) {
      way.textContent = wayText(reply);
      way.hidden = false;
    }
    out.textContent = reply.matched ? JSON.stringify(reply.payload, null, 2) : 'Regel passt NICHT auf diese Testmeldung.';
  } catch (e) {
    out.textContent = 'Fehler: ' + e.message;
  }
}

// Puts the dialog into the document, hidden, once.
export function mountEditor() {
  $('toast').insertAdjacentHTML('beforebegin', markup);
  for (const b of $('mappingModal').querySelectorAll('[data-close]')) b.addEventListener('click', closeEditor);
  mountRecipients(() => draft);
  $('applyMappingBtn').addEventListener('click', applyDraft);
  $('previewBtn').addEventListener('click', (e) => busy(e.currentTarget, preview));
  on('vocabulary', showChoices);
  on('catalog', () => { if (draft) renderRecipients(draft); });
}
