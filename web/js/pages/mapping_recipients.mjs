// The recipients part of the mapping editor: pickers of groups, persons and
// vehicles from the loaded catalog with extra ids typed by hand, and the unit
// routes of cross-unit mappings. Works on the editor's working copy.
import {$, esc, state, uniq} from '../state.mjs';

const PICKERS = {
  groups: {member: 'groups', idName: 'ID', manual: 'manualGroups'},
  persons: {member: 'users', idName: 'UCR-ID', manual: 'manualPersons'},
  vehicles: {member: 'vehicles', idName: 'ID', manual: 'manualVehicles'},
};
const MODES = [[2, 'Alle'], [3, 'Gruppen'], [4, 'Personen']];

// Extra ids: pieces between runs of separators; only whole numbers above 0 count, each once.
const parseIds = (text) => uniq(text.split(/[;,\s]+/).map(Number).filter((n) => Number.isSafeInteger(n) && n > 0));

function renderPicker(draft, kind, filter = '') {
  const {member, idName} = PICKERS[kind];
  const needle = filter.toLowerCase();
  const items = state.catalog[kind].filter((it) => [it.label, it.subtitle, it.id].join(' ').toLowerCase().includes(needle));
  $('cat-' + kind).innerHTML = items.length ? items.map((it) =>
    `<label class="pick"><input type="checkbox" value="${esc(it.id)}"${draft[member].includes(it.id) ? ' checked' : ''}>` +
    `<span><b>${esc(it.label)}</b><small>${idName} ${esc(it.id)}${it.subtitle ? ' · ' + esc(it.subtitle) : ''}</small></span></label>`).join('')
    : '<p class="empty">Keine Stammdaten. Lade sie unter Divera247 oder trage IDs manuell ein.</p>';
}

function renderRoutes(draft) {
  const {units} = state.catalog;
  $('routesBlock').hidden = $('mNotifyType').value !== '1';
  const entries = Object.entries(draft.cluster_routes);
  $('routeRows').innerHTML = entries.length ? entries.map(([uid, mode]) => {
    const known = units.some((u) => String(u.id) === uid);
    const options = '<option value="">Einheit wählen …</option>' +
      (known ? '' : `<option value="${esc(uid)}" selected>ID ${esc(uid)}</option>`) +
      units.map((u) => `<option value="${esc(u.id)}"${String(u.id) === uid ? ' selected' : ''}>${esc(u.label)} (ID ${esc(u.id)})</option>`).join('');
    const modes = MODES.map(([v, l]) => `<option value="${v}"${v === mode ? ' selected' : ''}>${l}</option>`).join('');
    return `<div class="rrow" data-uid="${esc(uid)}"><select data-f="unit" aria-label="Einheit">${options}</select>` +
      `<select data-f="mode" aria-label="Empfängerart">${modes}</select><button class="btn ghost sm" data-act="remove">Entfernen</button></div>`;
  }).join('') : '<p class="empty">Noch keine Einheit ausgewählt.</p>';
}

// Shows the pickers (search cleared) and the routes of `draft`, e.g. after a new catalog.
export function renderRecipients(draft) {
  for (const kind of Object.keys(PICKERS)) {
    $('search-' + kind).value = '';
    renderPicker(draft, kind);
  }
  renderRoutes(draft);
}

// Shows a freshly opened `draft`: gives it the members the pickers and routes work
// on where it lacks them, and clears the extra ids typed for the one before.
export function openRecipients(draft) {
  for (const p of Object.values(PICKERS)) {
    if (!Array.isArray(draft[p.member])) draft[p.member] = [];
    $(p.manual).value = '';
  }
  if (!draft.cluster_routes || typeof draft.cluster_routes !== 'object') draft.cluster_routes = {};
  renderRecipients(draft);
}

// Adds the ticked and the typed ids to `draft`; drops its routes unless its
// notification_type, collected before, is cross-unit.
export function collectRecipients(draft) {
  for (const [kind, p] of Object.entries(PICKERS)) {
    const ticked = [...$('cat-' + kind).querySelectorAll('input:checked')].map((x) => Number(x.value));
    draft[p.member] = uniq([...draft[p.member], ...ticked, ...parseIds($(p.manual).value)]);
  }
  if (draft.notification_type !== 1) draft.cluster_routes = {};
}

// Binds the pickers and route rows to the working copy that `current` returns.
export function mountRecipients(current) {
  const pickers = $('pickers');
  pickers.addEventListener('input', (e) => {
    if (e.target.type === 'search') renderPicker(current(), e.target.closest('[data-kind]').dataset.kind, e.target.value);
  });
  pickers.addEventListener('change', (e) => {
    const draft = current();
    if (e.target.type !== 'checkbox' || !draft) return;
    const {member} = PICKERS[e.target.closest('[data-kind]').dataset.kind];
    const id = Number(e.target.value);
    draft[member] = e.target.checked ? uniq([...draft[member], id]) : draft[member].filter((x) => x !== id);
  });

  $('mNotifyType').addEventListener('change', () => renderRoutes(current()));
  const routeRows = $('routeRows');
  routeRows.addEventListener('change', (e) => {
    const draft = current();
    const row = e.target.closest('.rrow'), routes = draft.cluster_routes, uid = row.dataset.uid;
    if (e.target.dataset.f === 'mode') { routes[uid] = Number(e.target.value); return; }
    const mode = routes[uid];
    delete routes[uid];
    if (e.target.value) routes[e.target.value] = mode;
    renderRoutes(draft);
  });
  routeRows.addEventListener('click', (e) => {
    if (e.target.dataset.act !== 'remove') return;
    const draft = current();
    delete draft.cluster_routes[e.target.closest('.rrow').dataset.uid];
    renderRoutes(draft);
  });
  $('addRouteBtn').addEventListener('click', () => {
    const draft = current();
    const routes = draft.cluster_routes;
    const free = state.catalog.units.find((u) => !Object.hasOwn(routes, String(u.id)));
    const uid = free ? String(free.id) : (prompt('Divera247 Einheiten-ID eingeben:') || '').trim();
    if (!uid) return;
    routes[uid] = 2;
    renderRoutes(draft);
  });
}
