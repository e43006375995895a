// "Zuordnungen": the list of mappings with their source, condition and target;
// adding and editing happen in the mapping editor, deleting here.
import {$, emit, esc, listOf, on, setDirty, state} from '../state.mjs';
import {mountEditor, openEditor} from './mapping_editor.mjs';

export const id = 'mappings';
export const title = 'Zuordnungen';

const markup = `
  <div class="card">
    <div class="bar"><div><h2>Zuordnungen</h2><p class="sub">Jede passende Regel erzeugt eine Meldung in Divera247.</p></div><button class="btn primary" id="addMappingBtn">+ Zuordnung</button></div>
    <div class="tablewrap"><table>
      <thead><tr><th></th><th>Name</th><th>Eingang</th><th>Bedingung</th><th>Ziel</th><th></th></tr></thead>
      <tbody id="mappingRows"></tbody>
    </table></div>
    <p class="empty" id="mappingEmpty" hidden>Noch keine Zuordnung vorhanden. Erstelle die erste Regel über „+ Zuordnung“.</p>
  </div>
`;

function condition(m) {
  const parts = [];
  if (m.channel_regex) parts.push('Kanal ' + m.channel_regex);
  if (m.title_regex) parts.push('Titel ' + m.title_regex);
  if (m.message_regex) parts.push('Meldung ' + m.message_regex);
  if (m.min_priority) parts.push('Prio ≥ ' + m.min_priority);
  return parts.length ? parts.join(' · ') : 'immer';
}

// The rules for repeating senders a mapping has, as small marks beside its condition.
function marks(m) {
  const out = [];
  if (m.condition_template) out.push(['Bedingung', 'Nur wenn die Bedingung erfüllt ist']);
  if (m.repeat_seconds) out.push([`Wiederholung ${m.repeat_seconds} s`, 'Wiederholungen mit demselben Schlüssel werden unterdrückt']);
  if (m.max_per_hour) out.push([`max. ${m.max_per_hour}/h`, 'Höchstens so viele Divera-Anfragen pro Stunde']);
  return out.map(([text, tip]) => ` <span class="badge mark" title="${esc(tip)}">${esc(text)}</span>`).join('');
}

// The label of the target kind that `word` names, as the service reads it (any
// letter case, aliases too); a word it does not know shows as stored.
function targetLabel(word) {
  const wanted = String(word ?? '').toLowerCase();
  const kind = state.vocabulary.targets.find((t) => t.word === wanted || listOf(t.aliases).includes(wanted));
  return kind ? kind.label : word;
}

function renderMappings() {
  const {cfg} = state;
  const list = cfg?.mappings || [];
  $('mappingRows').innerHTML = list.map((m, i) => `<tr>
<td class="handle" aria-hidden="true">⋮⋮</td>
<td><b>${esc(m.name || m.id)}</b><small>${esc(m.id)}</small></td>
<td><span class="badge">${esc(m.source || 'any')}</span></td>
<td>${esc(condition(m))}${marks(m)}</td>
<td>${m.enabled ? `<span class="badge on">${esc(targetLabel(m.target))}</span>` : '<span class="badge">deaktiviert</span>'}</td>
<td class="actions"><button class="btn sm" data-act="edit" data-i="${i}">Bearbeiten</button> <button class="btn ghost sm danger" data-act="delete" data-i="${i}">Löschen</button></td>
</tr>`).join('');
  $('mappingEmpty').hidden = !cfg || list.length > 0;
}

export function mount(section) {
  section.innerHTML = markup;
  mountEditor();
  on('mappings', renderMappings);
  $('mappingRows').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-act]');
    if (!b) return;
    const i = Number(b.dataset.i);
    if (b.dataset.act === 'edit') return openEditor(i);
    if (!confirm('Zuordnung wirklich löschen?')) return;
    state.cfg.mappings.splice(i, 1);
    emit('mappings');
    setDirty(true);
  });
  $('addMappingBtn').addEventListener('click', () => { if (state.cfg) openEditor(-1); });
}

export function render() {
  renderMappings();
}

// Edits land in the configuration as soon as the editor applies them.
export function collect() {}
