// "Server & Sicherheit": the listen address, the administrator's name, the
// password change and the logout, both plain forms the service answers itself.
import {$, setDirty} from '../state.mjs';

export const id = 'server';
export const title = 'Server & Sicherheit';

const markup = `
  <div class="grid g2">
    <div class="card"><h2>Server</h2>
      <label class="field"><b>Listen-Adresse</b><input id="serverListen" placeholder=":8080"><small class="help">Änderungen am Listen-Port werden nach Neustart wirksam.</small></label>
      <label class="field"><b>Admin-Benutzername</b><input id="adminUser" autocomplete="off"></label>
    </div>
    <div class="card"><h2>Admin-Passwort</h2><p class="note">Passwort-Hash und Session-Secret werden nicht an den Browser übertragen.</p>
      <form method="post" action="/ui/password">
        <label class="field"><b>Neues Passwort</b><input id="newPassword" name="password" type="password" required minlength="10" autocomplete="new-password"></label>
        <button type="submit" class="btn primary">Passwort ändern</button>
      </form>
      <form method="post" action="/logout" class="logout"><button type="submit" class="btn danger">Abmelden</button></form>
    </div>
  </div>
`;

export function mount(section) {
  section.innerHTML = markup;
  for (const id of ['serverListen', 'adminUser']) $(id).addEventListener('input', () => setDirty(true));
}

export function render(cfg) {
  if (!cfg) return;
  const s = cfg.server || {};
  $('serverListen').value = s.listen || ':8080';
  $('adminUser').value = s.admin_username || 'admin';
}

export function collect(cfg) {
  cfg.server = {...cfg.server, listen: $('serverListen').value.trim(), admin_username: $('adminUser').value.trim()};
}
