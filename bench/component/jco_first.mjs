// The first requests of a fresh Node process running a component transpiled by `jco transpile
// --instantiation sync`, as `jco serve` meets them: the component's JavaScript is imported and its
// core modules compiled first (what a server does before it listens), then two requests, each on
// a fresh instance. Prints the milliseconds of the load, the first request and the second, and
// whether both were answered.
//
//   node jco_first.mjs <preview2-shim dir> <transpiled .js>
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { loadComponent } from './jco_component.mjs';

const [, , shimDir, entry] = process.argv;
const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;

class ResponseOutparam {
  static set(param, response) {
    param.response = response;
  }
}
const loading = process.hrtime.bigint();
const shimHttp = await import(pathToFileURL(join(shimDir, 'lib/nodejs/http.js')).href);
const component = await loadComponent(shimDir, entry, {
  'http/types': { ...shimHttp.types, ResponseOutparam },
});
component.compileAll();
const loadMs = ms(loading);
const { IncomingRequest } = shimHttp.types;
let unanswered = 0;
const request = () => {
  const start = process.hrtime.bigint();
  const out = new ResponseOutparam();
  component.instantiate().incomingHandler.handle(new IncomingRequest(), out);
  if (out.response?.tag !== 'ok' || out.response.val.statusCode() !== 200) ++unanswered;
  return ms(start);
};
const first = request();
const second = request();
console.log(loadMs, first, second, unanswered === 0 ? 'ok' : `unanswered ${unanswered}`);
process.exit(0);
