// The shell of the admin page: builds the navigation and the pages from the page
// list, switches between them, loads the configuration and the vocabulary, and
// saves.
import {sections} from './pages.mjs';
import {$, api, busy, emit, esc, isDirty, listOf, setDirty, state, toast} from './state.mjs';

const pages = sections.flatMap((s) => s.pages);

// What a page may ask of the shell.
const shell = {
  collect() { for (const page of pages) page.collect(state.cfg); },
};

const renderAll = () => { for (const page of pages) page.render(state.cfg); };

function build() {
  $('nav').innerHTML = sections.map((s) => `<h4>${esc(s.heading)}</h4>` +
    s.pages.map((p) => `<button data-page="${esc(p.id)}">${esc(p.title)}</button>`).join('')).join('');
  $('pageSelect').innerHTML = pages.map((p) => `<option value="${esc(p.id)}">${esc(p.title)}</option>`).join('');
  for (const page of pages) {
    const section = document.createElement('section');
    section.className = 'page';
    section.id = 'page-' + page.id;
    section.hidden = true;
    $('pages').append(section);
    page.mount(section, shell);
  }
}

function showPage(id) {
  for (const s of document.querySelectorAll('.page')) s.hidden = s.id !== 'page-' + id;
  for (const b of document.querySelectorAll('#nav button')) {
    b.classList.toggle('active', b.dataset.page === id);
    if (b.dataset.page === id) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
  }
  $('pageTitle').textContent = pages.find((p) => p.id === id).title;
  $('pageSelect').value = id;
  scrollTo(0, 0);
}

async function save() {
  if (!state.cfg) return toast('Speichern fehlgeschlagen: Die Konfiguration wurde nicht geladen.', true);
  try {
    shell.collect();
    const reply = await api('PUT', '/ui/api/config', state.cfg);
    state.cfg = reply.config;
    renderAll();
    setDirty(false);
    toast('Konfiguration gespeichert');
  } catch (e) {
    toast('Speichern fehlgeschlagen: ' + e.message, true);
  }
}

async function load() {
  try {
    const [cfg, vocabulary] = await Promise.all([api('GET', '/ui/api/config'), api('GET', '/ui/api/vocabulary')]);
    state.vocabulary = {
      sources: listOf(vocabulary.sources), targets: listOf(vocabulary.targets), timeZones: listOf(vocabulary.time_zones),
    };
    emit('vocabulary');
    state.cfg = cfg;
    renderAll();
    setDirty(false);
  } catch (e) {
    toast('Konfiguration konnte nicht geladen werden: ' + e.message, true);
  }
}

build();
$('nav').addEventListener('click', (e) => { const b = e.target.closest('button[data-page]'); if (b) showPage(b.dataset.page); });
$('pageSelect').addEventListener('change', (e) => showPage(e.target.value));
$('saveBtn').addEventListener('click', (e) => busy(e.currentTarget, save));
addEventListener('beforeunload', (e) => { if (isDirty()) { e.preventDefault(); e.returnValue = ''; } });
showPage(pages[0].id);
renderAll();
load();
