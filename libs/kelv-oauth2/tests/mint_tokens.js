// Mints tokens with the npm `jsonwebtoken` library for the token tests.
// Input (argv[2]): a JSON file [{name, payload, key, alg, header}]; output: {name: token}.
const fs = require('fs');
const jwt = require('jsonwebtoken');
const specs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = {};
for (const s of specs) {
  const options = { algorithm: s.alg };  // keeps the payload's own iat
  if (s.header) options.header = s.header;
  // An empty string is refused by the library; an empty buffer is the zero-byte key.
  const key = s.alg === 'none' ? null : s.key === '' ? Buffer.alloc(0) : s.key;
  out[s.name] = jwt.sign(s.payload, key, options);
}
process.stdout.write(JSON.stringify(out));
