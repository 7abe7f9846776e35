// Loads a component transpiled by `jco transpile --instantiation sync` for the bench scripts:
// its imports answered by preview2-shim (by package and interface, e.g. 'wasi:cli/terminal-stdin'
// -> shim.cli.terminalStdin; `overrides` by 'package/interface' first), its core modules compiled
// once. `instantiate()` makes a new instance of the component; `compileAll()` compiles every core
// module of the transpiled folder now rather than on the first instantiation.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { pathToFileURL } from 'node:url';

export async function loadComponent(shimDir, entry, overrides = {}) {
  const shim = await import(pathToFileURL(join(shimDir, 'lib/nodejs/index.js')).href);
  const { instantiate } = await import(pathToFileURL(entry).href);
  const camel = (s) => s.replace(/-([a-z])/g, (_, c) => c.toUpperCase());
  const imports = new Proxy({}, {
    get(_, key) {
      const [pkg, iface] = String(key).replace(/^wasi:/, '').replace(/@.*$/, '').split('/');
      return overrides[`${pkg}/${iface}`] ?? shim[pkg]?.[camel(iface)];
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
  const compileAll = () => {
    for (const name of readdirSync(dir)) if (name.endsWith('.wasm')) getCoreModule(name);
  };
  return { shim, instantiate: () => instantiate(getCoreModule, imports), compileAll };
}
