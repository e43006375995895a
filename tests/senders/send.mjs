// Sends one message with a real npm client and prints the reply the client hands
// its caller, as JSON: node send.mjs ntfy|gotify '<the client's options as JSON>'.
import { publish } from 'ntfy';
import { gotify } from 'gotify';

const [client, options] = process.argv.slice(2);
const send = { ntfy: publish, gotify }[client];
if (!send) {
  console.error(`send.mjs: unknown client ${client}`);
  process.exit(2);
}
console.log(JSON.stringify(await send(JSON.parse(options))));
