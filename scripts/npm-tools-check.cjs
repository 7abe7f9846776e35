// Prints what tests/tools/node_modules lacks, one line each; prints nothing when it is complete.
// An install cut short leaves node_modules partly filled, so a stamp alone proves nothing: every
// package the lock file lists (bar the optional, platform-specific ones) must be there, and every
// direct dependency at its pinned version with the programs it declares.
// Usage: node scripts/npm-tools-check.cjs <folder with package.json>
'use strict';
const fs = require('fs');
const path = require('path');

const root = process.argv[2] || 'tests/tools';
const problems = [];
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

const pkg = readJson(path.join(root, 'package.json'));
let lock = { packages: {} };
if (fs.existsSync(path.join(root, 'package-lock.json'))) lock = readJson(path.join(root, 'package-lock.json'));
for (const [where, entry] of Object.entries(lock.packages || {})) {
  if (!where.startsWith('node_modules/') || entry.optional || entry.link) continue;
  if (!fs.existsSync(path.join(root, where, 'package.json'))) problems.push(`${where.slice('node_modules/'.length)} is missing`);
}
for (const [name, want] of Object.entries(pkg.dependencies || {})) {
  const dir = path.join(root, 'node_modules', name);
  let meta;
  try {
    meta = readJson(path.join(dir, 'package.json'));
  } catch {
    problems.push(`${name} is missing`);
    continue;
  }
  if (/^\d+\.\d+\.\d+$/.test(want) && meta.version !== want) problems.push(`${name} is ${meta.version}, not ${want}`);
  const bins = typeof meta.bin === 'string' ? { [meta.name.split('/').pop()]: meta.bin } : meta.bin || {};
  for (const [bin, file] of Object.entries(bins)) {
    if (!fs.existsSync(path.join(root, 'node_modules', '.bin', bin)) || !fs.existsSync(path.join(dir, file))) {
      problems.push(`${name}: its program ${bin} is missing`);
    }
  }
}
for (const p of [...new Set(problems)]) console.log(p);
