// Drives a component transpiled by `jco transpile --instantiation sync` in this process, without
// HTTP: each request is a call of its incoming handler with a request and a response outparam
// made here, on a fresh instance per request ("fresh") or on one instance ("shared"). Core
// modules are compiled once. Prints the microseconds per request (best of five rounds after a
// warm-up round) and whether every request was answered.
//
//   node jco_inprocess.mjs <preview2-shim dir> <transpiled .js> <fresh|shared> <requests per round>
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { loadComponent } from './jco_component.mjs';

const [, , shimDir, entry, mode, countText] = process.argv;
const count = Number(countText);

// The shim makes its outparams only for its own server; this one keeps what the handler set.
class ResponseOutparam {
  static set(param, response) {
    param.response = response;
  }
}
const shimHttp = await import(pathToFileURL(join(shimDir, 'lib/nodejs/http.js')).href);
const component = await loadComponent(shimDir, entry, {
  'http/types': { ...shimHttp.types, ResponseOutparam },
});
const { IncomingRequest } = shimHttp.types;
let shared;
let unanswered = 0;
const request = () => {
  const instance = mode === 'fresh' ? component.instantiate() : (shared ??= component.instantiate());
  const out = new ResponseOutparam();
  instance.incomingHandler.handle(new IncomingRequest(), out);
  if (out.response?.tag !== 'ok' || out.response.val.statusCode() !== 200) ++unanswered;
};
let best = Infinity;
for (let round = 0; round < 6; ++round) {
  const t = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) request();
  const us = Number(process.hrtime.bigint() - t) / 1e3 / count;
  if (round > 0) best = Math.min(best, us);
}
console.log(best, unanswered === 0 ? 'ok' : `unanswered ${unanswered}`);
process.exit(0);
