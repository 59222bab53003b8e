'use strict';
// Instance metadata service stand-in (IMDSv2): session token, role name and
// the role's credentials document, with counters and scripted answers.
//
//   node imds.js [--role velora-role]
//
// Routes (under /latest): PUT /api/token (needs
// X-aws-ec2-metadata-token-ttl-seconds), GET /meta-data/iam/security-credentials/
// and GET /meta-data/iam/security-credentials/<role> (both need a token from
// the first). Test hooks: GET /__counters; POST /__script with any of
//   tokenStatus   status of the token answer (default 200)
//   stallMs       hold every metadata answer this long before answering
//   expiration    "Expiration" of the next documents (RFC 3339), or null to leave it out
//   role          the role name
// Each credentials document has fresh keys: AccessKeyId "ASIA-STANDIN-<n>".
const crypto = require('node:crypto');
const { parseArgs, readBody, sendJSON, listen } = require('./serve');
const { splitTarget } = require('./sigv4check');

const args = parseArgs(process.argv.slice(2));
const script = {
  tokenStatus: 200,
  stallMs: 0,
  expiration: new Date(Date.now() + 6 * 3600 * 1000).toISOString().replace(/\.\d+Z$/, 'Z'),
  role: args.role || 'velora-role',
};
const counters = { token: 0, role: 0, credentials: 0, refused: 0 };
const tokens = new Set();
let issued = 0;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function text(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

listen(async (req, res) => {
  const { path } = splitTarget(req.url);
  const body = await readBody(req);
  if (path === '/__counters') return sendJSON(res, 200, counters);
  if (path === '/__script' && req.method === 'POST') {
    Object.assign(script, JSON.parse(body.toString() || '{}'));
    return sendJSON(res, 200, script);
  }
  if (!path.startsWith('/latest/')) return text(res, 404, 'not found');
  if (script.stallMs > 0) await sleep(script.stallMs);
  if (res.destroyed || req.socket.destroyed) return;

  if (path === '/latest/api/token') {
    counters.token++;
    if (req.method !== 'PUT') return text(res, 405, 'method not allowed');
    if (!req.headers['x-aws-ec2-metadata-token-ttl-seconds']) return text(res, 400, 'missing ttl');
    if (script.tokenStatus !== 200) return text(res, script.tokenStatus, 'refused');
    const token = crypto.randomBytes(16).toString('base64');
    tokens.add(token);
    return text(res, 200, `${token}\n`);
  }
  const prefix = '/latest/meta-data/iam/security-credentials/';
  if (!path.startsWith(prefix) || req.method !== 'GET') return text(res, 404, 'not found');
  if (!tokens.has(req.headers['x-aws-ec2-metadata-token'])) {
    counters.refused++;
    return text(res, 401, 'unauthorized');
  }
  const rest = path.slice(prefix.length);
  if (rest === '') {
    counters.role++;
    return text(res, 200, `${script.role}\n`);
  }
  counters.credentials++;
  if (rest !== script.role) return text(res, 404, 'not found');
  issued++;
  const doc = {
    Code: 'Success',
    LastUpdated: new Date().toISOString(),
    Type: 'AWS-HMAC',
    AccessKeyId: `ASIA-STANDIN-${issued}`,
    SecretAccessKey: `standin-secret-${issued}`,
    Token: `standin-token-${issued}`,
  };
  if (script.expiration !== null) doc.Expiration = script.expiration;
  return sendJSON(res, 200, doc);
});
