// Serves a component transpiled by `jco transpile --instantiation sync` with the preview2 shim's
// HTTP server, as `jco serve` does, but with a fresh instance of the component for every request
// ("fresh") or one instance for all ("shared", what `jco serve` itself does). Core modules are
// compiled once either way.
//
//   node jco_fresh.mjs <preview2-shim dir> <transpiled .js> <port> [fresh|shared]
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { loadComponent } from './jco_component.mjs';

const [, , shimDir, entry, port, mode = 'fresh'] = process.argv;
const { HTTPServer } = await import(pathToFileURL(join(shimDir, 'lib/nodejs/http.js')).href);
const component = await loadComponent(shimDir, entry);
let shared;
const handler = {
  handle(request, responseOut) {
    const instance = mode === 'fresh' ? component.instantiate() : (shared ??= component.instantiate());
    instance.incomingHandler.handle(request, responseOut);
  },
};
new HTTPServer(handler).listen(Number(port), '127.0.0.1');
console.error(`listening on ${port} (${mode})`);
