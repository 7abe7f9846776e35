// Runs one kernel file in V8 (Node's WebAssembly): a first call (which compiles what V8 compiles
// lazily), then the best of `runs` timed calls. Prints "<seconds> <result>".
'use strict';
const [file, name, runsText] = process.argv.slice(2);
const bytes = require('fs').readFileSync(file);
const instance = new WebAssembly.Instance(new WebAssembly.Module(bytes), {});
const kernel = instance.exports[name];
let result = kernel() >>> 0;
let best = Infinity;
for (let i = 0; i < Number(runsText || 5); ++i) {
  const t = process.hrtime.bigint();
  result = kernel() >>> 0;
  best = Math.min(best, Number(process.hrtime.bigint() - t) / 1e9);
}
console.log(best, result);
