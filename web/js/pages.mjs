// The admin page's pages, in the order of the navigation, under the sidebar's
// headings. The sidebar, the phone drop-down and the titles are all built from
// this list. A page is a module exporting
//   id, title        its name in the page's ids and its heading
//   mount(section, shell)  fills its empty <section> once and binds its controls
//   render(cfg)      shows the configuration (null until it is loaded)
//   collect(cfg)     writes its fields back into the configuration before a save
// where shell.collect() collects every page, for pages that save on their own.
import * as divera from './pages/divera.mjs';
import * as history from './pages/history.mjs';
import * as ingress from './pages/ingress.mjs';
import * as mappings from './pages/mappings.mjs';
import * as overview from './pages/overview.mjs';
import * as server from './pages/server.mjs';

export const sections = [
  {heading: 'Konfiguration', pages: [overview, divera, ingress, mappings]},
  {heading: 'Betrieb', pages: [history]},
  {heading: 'System', pages: [server]},
];
