// What every page of the admin page shares: the loaded documents, the request
// routine for the admin API, the short message, the busy buttons, the
// unsaved-changes flag, a few text helpers and the notices pages send each other.

export const $ = (id) => document.getElementById(id);
const ESC = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'};
export const esc = (v) => String(v ?? '').replace(/[&<>"']/g, (c) => ESC[c]);
// An empty or unreadable number field falls back to the given value.
export const num = (text, fallback) => {
  const n = Number(text);
  return String(text).trim() === '' || !Number.isFinite(n) ? fallback : n;
};
export const uniq = (list) => [...new Set(list)];
export const listOf = (v) => (Array.isArray(v) ? v : []);

// cfg: the configuration as the admin API shows it, null until it is loaded.
// catalog: the Divera units, groups, persons and vehicles last loaded.
// vocabulary: the source and target words the service knows, with their labels, and
// the names of the time zones it accepts.
export const state = {
  cfg: null,
  catalog: {units: [], groups: [], persons: [], vehicles: []},
  vocabulary: {sources: [], targets: [], timeZones: []},
};

// ---- notices between pages: "mappings" (the list changed), "catalog" (a new one
// was loaded), "status" (the Divera connection state, with state and text) and
// "vocabulary" (it arrived) ----
const listeners = new Map();
export function on(topic, fn) {
  if (!listeners.has(topic)) listeners.set(topic, []);
  listeners.get(topic).push(fn);
}
export function emit(topic, ...args) {
  for (const fn of listeners.get(topic) ?? []) fn(...args);
}

// ---- the request routine ----
const SESSION_GONE = 'Die Anmeldung ist abgelaufen. Bitte die Seite neu laden und erneut anmelden.';

// Sends `body` as JSON and answers the reply's JSON object; a failure throws an
// Error with the reply's "error" text or its HTTP status.
export async function api(method, path, body) {
  const res = await fetch(path, {
    method, credentials: 'same-origin', headers: {'Content-Type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  // The gate answers an expired login with a redirect to the login form, which
  // fetch follows; that HTML must not pass as a successful empty reply.
  if (res.redirected && new URL(res.url).pathname === '/login') throw new Error(SESSION_GONE);
  let data = {};
  try { data = await res.json(); } catch { /* unreadable body counts as empty */ }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) throw new Error(typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status);
  return data;
}

// ---- the short message, busy buttons, the unsaved-changes flag ----
let toastTimer = 0;
export function toast(text, isError = false) {
  const t = $('toast');
  t.textContent = text;
  t.className = 'toast show' + (isError ? ' err' : '');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.className = 'toast' + (isError ? ' err' : ''); }, 3600);
}

// Disables the button while its request runs, so a double click sends nothing twice.
export async function busy(btn, work) {
  btn.disabled = true;
  try { await work(); } finally { btn.disabled = false; }
}

let dirty = false;
export function setDirty(on) { dirty = on; $('dirtyNote').hidden = !on; }
export const isDirty = () => dirty;
