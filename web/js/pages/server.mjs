// "Server & Sicherheit": the listen address, the administrator's name, the reverse
// proxies whose client addresses are believed, the time zone of template times, the TLS
// files (shown only: a path typed here would have the service read any file it can reach
// as its key), the password change (which asks for the current password), the logout and
// the end of every session, and the journal's settings with the metrics token.
import {$, esc, num, on, setDirty, state, toast} from '../state.mjs';

export const id = 'server';
export const title = 'Server & Sicherheit';

// The journal and the metrics, a card of their own.
const journalMarkup = `
  <div class="grid g2 mt18">
    <div class="card"><h2>Verlauf (Journal)</h2><p class="note">Speichert jede angenommene Meldung mit den Anfragen an Divera247 in <code>journal.db</code> neben der Konfiguration. Änderungen werden nach Neustart wirksam.</p>
      <label class="switch mb12"><input id="journalEnabled" type="checkbox">Verlauf aufzeichnen</label>
      <div class="grid g2 gap12">
        <label class="field"><b>Aufbewahrung (Tage)</b><input id="journalDays" type="number" min="1" max="3650"></label>
        <label class="field"><b>Höchstens Einträge</b><input id="journalMax" type="number" min="100" max="10000000"></label>
      </div>
    </div>
    <div class="card"><h2>Metriken</h2><p class="note">Prometheus liest <code>GET /metrics</code> mit <code>Authorization: Bearer &lt;Token&gt;</code>. Ohne Token ist der Endpunkt abgeschaltet.</p>
      <label class="field"><b>Metrik-Token</b><input id="metricsToken" class="mono" autocomplete="off"></label>
    </div>
  </div>
`;

// What applies while the stored document names no journal settings.
const JOURNAL_DEFAULTS = {enabled: true, retention_days: 30, max_entries: 100000};

const markup = `
  <div class="grid g2">
    <div class="card"><h2>Server</h2>
      <label class="field"><b>Listen-Adresse</b><input id="serverListen" placeholder=":8080"><small class="help">Änderungen am Listen-Port werden nach Neustart wirksam.</small></label>
      <label class="field"><b>Admin-Benutzername</b><input id="adminUser" autocomplete="off"></label>
      <label class="field"><b>Vertrauenswürdige Proxys</b><textarea id="trustedProxies" class="mono" placeholder="127.0.0.1"></textarea><small class="help">Eine Adresse oder ein CIDR-Bereich pro Zeile. Nur von diesen Absendern werden X-Forwarded-For und X-Forwarded-Proto übernommen.</small></label>
      <label class="field"><b>Zeitzone</b><input id="timeZone" list="timeZones" class="mono" placeholder="Zeitzone des Rechners" autocomplete="off" spellcheck="false"><datalist id="timeZones"></datalist><small class="help">IANA-Name wie Europe/Berlin. In dieser Zone zeigen Vorlagen Zeiten mit <code>.ReceivedAt.Local</code>, <code>now</code> und <code>date</code>, auch in der Vorschau (nach dem Speichern). Leer: die Zeitzone des Rechners.</small></label>
      <label class="field"><b>TLS-Zertifikat (PEM)</b><input id="tlsCertFile" class="mono" readonly placeholder="kein TLS"></label>
      <label class="field"><b>TLS-Schlüssel (PEM)</b><input id="tlsKeyFile" class="mono" readonly placeholder="kein TLS"><small class="help">Werden bei gestopptem Dienst in der Konfigurationsdatei gesetzt (<code>server.tls_cert_file</code> und <code>server.tls_key_file</code>, beide oder keiner) und beim Start gelesen. Mit beiden spricht der Dienst nur HTTPS; SIGHUP liest erneuerte Dateien ohne Neustart ein.</small></label>
    </div>
    <div class="card"><h2>Admin-Passwort</h2><p class="note">Passwort-Hash und Session-Secret werden nicht an den Browser übertragen.</p>
      <form id="passwordForm" method="post" action="/ui/password">
        <label class="field"><b>Aktuelles Passwort</b><input id="currentPassword" name="current_password" type="password" required autocomplete="current-password"></label>
        <label class="field"><b>Neues Passwort</b><input id="newPassword" name="password" type="password" required minlength="10" autocomplete="new-password"></label>
        <button type="submit" class="btn primary">Passwort ändern</button>
      </form>
      <p class="help">Eine Passwortänderung beendet alle anderen Sitzungen.</p>
      <div class="logout row">
        <form method="post" action="/logout"><button type="submit" class="btn danger">Abmelden</button></form>
        <form method="post" action="/ui/sessions/end"><button type="submit" class="btn danger">Alle Sitzungen beenden</button></form>
      </div>
    </div>
  </div>
${journalMarkup}`;

// The form is sent by script so that a refusal (a wrong current password) is shown on
// this page; the service's redirect leads on, with the fresh session it sets.
async function changePassword(e) {
  e.preventDefault();
  const form = e.currentTarget;
  try {
    const res = await fetch(form.action, {method: 'POST', credentials: 'same-origin', body: new URLSearchParams(new FormData(form))});
    if (res.ok && res.redirected) return location.assign(new URL(res.url).pathname);
    toast((await res.text()).trim() || 'HTTP ' + res.status, true);
  } catch (err) {
    toast('Passwort ändern fehlgeschlagen: ' + err.message, true);
  }
}

// The suggestions are the zones the service knows, so that none it would refuse is offered.
function showZones() {
  $('timeZones').innerHTML = state.vocabulary.timeZones.map((name) => `<option value="${esc(name)}">`).join('');
}

export function mount(section) {
  section.innerHTML = markup;
  for (const id of ['serverListen', 'adminUser', 'trustedProxies', 'timeZone', 'metricsToken', 'journalEnabled', 'journalDays', 'journalMax']) {
    $(id).addEventListener('input', () => setDirty(true));
  }
  $('passwordForm').addEventListener('submit', changePassword);
  on('vocabulary', showZones);
}

export function render(cfg) {
  if (!cfg) return;
  const s = cfg.server || {};
  $('serverListen').value = s.listen || ':8080';
  $('adminUser').value = s.admin_username || 'admin';
  $('trustedProxies').value = (s.trusted_proxies || []).join('\n');
  $('timeZone').value = s.time_zone || '';
  $('tlsCertFile').value = s.tls_cert_file || '';
  $('tlsKeyFile').value = s.tls_key_file || '';
  $('metricsToken').value = s.metrics_token || '';
  const j = {...JOURNAL_DEFAULTS, ...cfg.journal};
  $('journalEnabled').checked = !!j.enabled;
  $('journalDays').value = j.retention_days;
  $('journalMax').value = j.max_entries;
}

// The token, the zone and the journal settings go out only when set or stored before,
// so a document that never had them keeps to the defaults rather than copies of them.
// An emptied zone goes out as "", the machine's zone.
export function collect(cfg) {
  const proxies = $('trustedProxies').value.split('\n').map((line) => line.trim()).filter(Boolean);
  const server = {...cfg.server, listen: $('serverListen').value.trim(), admin_username: $('adminUser').value.trim()};
  // An empty list is left out, as the service writes it.
  if (proxies.length) server.trusted_proxies = proxies;
  else delete server.trusted_proxies;
  const token = $('metricsToken').value.trim();
  if (token || 'metrics_token' in server) server.metrics_token = token;
  const zone = $('timeZone').value.trim();
  if (zone || 'time_zone' in server) server.time_zone = zone;
  cfg.server = server;
  const journal = {
    enabled: $('journalEnabled').checked,
    retention_days: num($('journalDays').value, JOURNAL_DEFAULTS.retention_days),
    max_entries: num($('journalMax').value, JOURNAL_DEFAULTS.max_entries),
  };
  const asDefault = Object.keys(JOURNAL_DEFAULTS).every((k) => journal[k] === JOURNAL_DEFAULTS[k]);
  if (cfg.journal || !asDefault) cfg.journal = journal;
}
