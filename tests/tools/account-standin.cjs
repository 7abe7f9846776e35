// A stand-in for the platform's account service and for the OAuth provider's authorize page, for
// the sign-in tests of `kelv`.
//
//   node account-standin.cjs CONFIG.json
//
// CONFIG: {
//   "record": "requests.jsonl",        every request, one JSON line each (method, url, headers, body)
//   "tls": {"cert": "...", "key": "..."}  optional: HTTPS instead of HTTP
//   "key": "...",                      signing key of the minted tokens (default "standin-key")
//   "authorize": "ok" | "wrong-state" | "error",   what GET /login/oauth/authorize answers
//   "answers": {"/kelv/api/...": {"status": 200, "body": "...", "contentType": "..."}}  fixed answers
//   "orgs": 2                          organisations in the minted tokens (default 1)
//   "shape": "extra" | "array" | "offset" | "garbage" | "no-expires"   form of the access-token answer
// }
// Every token it mints is also written to the record file ({"minted": token}), so tests can look
// for them where they must not be.
// Prints "PORT <n>" on standard output once it listens on 127.0.0.1 (a free port).
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const jwt = require('jsonwebtoken');

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const key = config.key || 'standin-key';
let port = 0;

function organizations() {
  const out = [];
  for (let i = 0; i < (config.orgs || 1); ++i) {
    const suffix = i === 0 ? '' : `-${i + 1}`;
    out.push({
      host: { domain: '127.0.0.1', port },
      organization_id: `org-standin${suffix}`,
      name: `Standin Org${suffix}`,
      projects: [{ host: null, project_id: `project-standin${suffix}`, name: 'Standin Project', regions: ['eu-standin'] }],
      claims: [],
    });
  }
  return out;
}

function mint(aud, seconds) {
  const now = Math.floor(Date.now() / 1000);
  return jwt.sign({
    aud, exp: now + seconds, iat: now, sub: '0b6f6c8e-1d2a-4c3b-9e8f-7a6b5c4d3e2f',
    session_id: crypto.randomUUID(), api_key_id: null, organizations: organizations(),
  }, key, { algorithm: 'HS256' });
}

function accessTokenAnswer() {
  const later = new Date(Date.now() + 3600 * 1000).toISOString();
  const access = mint('deployment', 3600);
  const refresh = mint('refresh', 7200);
  fs.appendFileSync(config.record, JSON.stringify({ minted: access }) + '\n' + JSON.stringify({ minted: refresh }) + '\n');
  const record = { access_token: access, refresh_token: refresh, refresh_token_expires_at: later, expires_at: later };
  switch (config.shape) {
    case 'extra': return JSON.stringify({ ...record, scope: ['a', { b: null }], n: 1 });
    case 'array': return JSON.stringify([access, refresh, later, later]);
    case 'offset': return JSON.stringify({ ...record, expires_at: '2030-06-01T12:00:00+02:00' });
    case 'garbage': return JSON.stringify(record) + ' x';
    case 'no-expires': { const { expires_at, ...rest } = record; return JSON.stringify(rest); }
    default: return JSON.stringify(record);
  }
}

function handle(req, res, body) {
  const url = new URL(req.url, 'http://x');
  fs.appendFileSync(config.record, JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }) + '\n');
  const fixed = (config.answers || {})[url.pathname];
  if (fixed) {
    res.writeHead(fixed.status, { 'content-type': fixed.contentType || 'application/json' });
    res.end(fixed.body);
    return;
  }
  if (req.method === 'GET' && url.pathname === '/login/oauth/authorize') {
    const redirect = url.searchParams.get('redirect_uri');
    const state = url.searchParams.get('state');
    let target;
    if (config.authorize === 'error') {
      target = `${redirect}?error=access_denied&error_description=${encodeURIComponent('<b>x</b>')}`;
    } else if (config.authorize === 'wrong-state') {
      target = `${redirect}?code=standin-code&state=not-${state}`;
    } else {
      target = `${redirect}?code=standin-code&state=${state}`;
    }
    res.writeHead(302, { location: target });
    res.end();
    return;
  }
  if (req.method === 'POST' && (url.pathname === '/kelv/api/v1/account/login/deploy' ||
                                url.pathname === '/kelv/api/v1/account/login/refresh-ci-token')) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(accessTokenAnswer());
    return;
  }
  if (req.method === 'POST' && url.pathname === '/kelv/api/v1/account/ci-token') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ token: 'standin-ci-token-0123456789', valid_until: '2031-02-03T06:05:06+02:00' }));
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('not here');
}

const listener = (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks).toString('utf8')));
};
const server = config.tls
  ? https.createServer({ cert: fs.readFileSync(config.tls.cert), key: fs.readFileSync(config.tls.key) }, listener)
  : http.createServer(listener);
server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(`PORT ${port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
