// Converts every `<n>.wat` in a folder into `<n>.wasm` with jco's text-to-binary converter (the
// one `jco parse` runs), in one process: starting jco once per form would take a second each.
// A text the converter refuses gets `<n>.err` with its message instead.
//
//   node wat_to_component.mjs <jco package folder> <folder>
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [jcoDir, folder] = process.argv.slice(2);
const { $init, tools } = await import(pathToFileURL(join(jcoDir, 'obj', 'wasm-tools.js')).href);
await $init;
for (const file of readdirSync(folder)) {
  if (!file.endsWith('.wat')) continue;
  const stem = join(folder, file.slice(0, -4));
  try {
    writeFileSync(stem + '.wasm', tools.parse(readFileSync(join(folder, file), 'utf8')));
  } catch (e) {
    writeFileSync(stem + '.err', String(e?.payload ?? e?.message ?? e));
  }
}
