// What the pages that read the delivery journal share: the German names and
// badge colours of the outcomes, times in the browser's zone, ages, and a refresh
// that runs while its page is on screen and the browser tab is visible.
import {esc} from './state.mjs';

export const OUTCOMES = [
  {word: 'delivered', label: 'Zugestellt', tone: 'ok'},
  {word: 'dry_run', label: 'Dry-Run', tone: 'dry'},
  {word: 'queued', label: 'In Warteschlange', tone: 'warn'},
  {word: 'partial', label: 'Teilweise', tone: 'warn'},
  {word: 'failed', label: 'Fehler', tone: 'bad'},
  {word: 'no_match', label: 'Keine Regel', tone: ''},
  {word: 'suppressed', label: 'Unterdrückt', tone: 'dry'},
  {word: 'rejected', label: 'Abgelehnt', tone: 'warn'},
];

// The outcome as a coloured badge; an outcome this page does not know shows as sent.
export function outcomeBadge(word) {
  const o = OUTCOMES.find((x) => x.word === word);
  return `<span class="badge${o?.tone ? ' ' + o.tone : ''}">${esc(o ? o.label : word)}</span>`;
}

// An RFC 3339 time as the browser's local date and time.
export function localTime(iso) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? String(iso ?? '') : d.toLocaleString('de-DE');
}

// How long ago `iso` was, in German: "3 Min.", "2 Std.", "5 s".
export function age(iso, now = Date.now()) {
  const seconds = Math.max(0, Math.round((now - new Date(iso).getTime()) / 1000));
  if (Number.isNaN(seconds)) return '';
  if (seconds < 60) return `${seconds} s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} Min.`;
  return `${Math.floor(seconds / 3600)} Std.`;
}

export const REFRESH_MS = 5000;

// Calls `fn` whenever `section` comes on screen and every REFRESH_MS while it is
// on screen and the tab is visible; a call still running is not started twice.
export function refreshWhileShown(section, fn) {
  let running = false;
  const shown = () => !section.hidden && document.visibilityState === 'visible';
  const run = async () => {
    if (running || !shown()) return;
    running = true;
    try { await fn(); } finally { running = false; }
  };
  new MutationObserver(run).observe(section, {attributes: true, attributeFilter: ['hidden']});
  document.addEventListener('visibilitychange', run);
  setInterval(run, REFRESH_MS);
}
