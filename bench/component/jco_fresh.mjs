// Serves a component transpiled by `jco transpile --instantiation sync` with the preview2 shim's
// HTTP server, as `jco serve` does, but with a fresh instance of the component for every request
// ("fresh") or one instance for all ("shared", what `jco serve` itself does). Core modules are
// compiled once either way.
//
//   node jco_fresh.mjs <preview2-shim dir> <transpiled .js> <port> [fresh|shared]
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [, , shimDir, entry, port, mode = 'fresh'] = process.argv;
const shim = await import(pathToFileURL(join(shimDir, 'lib/nodejs/index.js')).href);
const { HTTPServer } = await import(pathToFileURL(join(shimDir, 'lib/nodejs/http.js')).href);
const { instantiate } = await import(pathToFileURL(entry).href);

const camel = (s) => s.replace(/-([a-z])/g, (_, c) => c.toUpperCase());
// 'wasi:cli/terminal-stdin' -> shim.cli.terminalStdin
const imports = new Proxy({}, {
  get(_, key) {
    const [pkg, iface] = String(key).replace(/^wasi:/, '').replace(/@.*$/, '').split('/');
    return shim[pkg]?.[camel(iface)];
  },
});
const dir = dirname(entry);
const modules = new Map();
const getCoreModule = (name) => {
  let m = modules.get(name);
  if (!m) {
    m = new WebAssembly.Module(readFileSync(join(dir, name)));
    modules.set(name, m);
  }
  return m;
};
let shared;
const handler = {
  handle(request, responseOut) {
    const instance = mode === 'fresh' ? instantiate(getCoreModule, imports) : (shared ??= instantiate(getCoreModule, imports));
    instance.incomingHandler.handle(request, responseOut);
  },
};
new HTTPServer(handler).listen(Number(port), '127.0.0.1');
console.error(`listening on ${port} (${mode})`);
