'use strict';
// S3 stand-in: path-style objects (/bucket/key) kept in memory with their
// SHA-256 checksum. Every request must carry a valid Signature V4, in the
// Authorization header or in the query string (presigned), checked with
// AWS's own signer.
//
//   node s3.js --access-key AK --secret-key SK [--session-token T] [--region us-east-1]
//
// Answers PUT (x-amz-content-sha256 and x-amz-checksum-sha256 checked
// against the body), HEAD (the checksum with X-Amz-Checksum-Mode: ENABLED),
// GET with or without Range. Test hooks: GET /__requests (what arrived),
// POST /__reset.
const crypto = require('node:crypto');
const { parseArgs, readBody, sendJSON, listen } = require('./serve');
const { SigV4Checker, splitTarget } = require('./sigv4check');

const args = parseArgs(process.argv.slice(2));
const checker = new SigV4Checker({
  service: 's3',
  region: args.region || 'us-east-1',
  keys: {
    [args['access-key'] || 'AKIDSTANDIN']: {
      secretKey: args['secret-key'] || 'standin-secret',
      sessionToken: typeof args['session-token'] === 'string' ? args['session-token'] : undefined,
    },
  },
});

const objects = new Map(); // "bucket/key" -> { body, checksum, contentType, cacheControl }
let requests = [];

function s3Error(res, status, code, message, method) {
  const xml = `<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>${message}</Message></Error>`;
  if (method === 'HEAD') {
    res.writeHead(status, { 'x-amz-error-code': code });
    return res.end();
  }
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(xml) });
  res.end(xml);
}

const sha256 = (buf) => crypto.createHash('sha256').update(buf);

listen(async (req, res) => {
  const { path } = splitTarget(req.url);
  if (path === '/__requests') return sendJSON(res, 200, requests);
  if (path === '/__reset') {
    requests = [];
    objects.clear();
    return sendJSON(res, 200, {});
  }

  const body = await readBody(req);
  const record = { method: req.method, target: req.url, headers: { ...req.headers }, bodyBytes: body.length };
  delete record.headers.authorization;
  requests.push(record);
  const answer = (status, ...rest) => {
    record.status = status;
    return rest.length ? s3Error(res, status, ...rest, req.method) : null;
  };

  const verdict = await checker.verify(req, body);
  record.auth = verdict.ok ? verdict.mode : `refused: ${verdict.reason}`;
  if (!verdict.ok) return answer(403, 'SignatureDoesNotMatch', verdict.reason);
  if (verdict.mode === 'header') {
    const declared = req.headers['x-amz-content-sha256'];
    if (!declared) return answer(400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256');
    if (declared !== 'UNSIGNED-PAYLOAD' && declared !== sha256(body).digest('hex'))
      return answer(400, 'XAmzContentSHA256Mismatch', 'The provided x-amz-content-sha256 header does not match what was computed.');
  }

  const m = /^\/([^/]+)\/(.+)$/.exec(path);
  if (!m) return answer(400, 'InvalidRequest', 'path-style /bucket/key expected');
  let key;
  try {
    key = decodeURIComponent(m[2]);
  } catch {
    return answer(400, 'InvalidURI', 'bad escape in key');
  }
  const id = `${m[1]}/${key}`;

  if (req.method === 'PUT') {
    const declared = req.headers['x-amz-checksum-sha256'];
    if (declared !== undefined && declared !== sha256(body).digest('base64'))
      return answer(400, 'BadDigest', 'The SHA256 you specified did not match the calculated checksum.');
    objects.set(id, {
      body, checksum: declared, contentType: req.headers['content-type'] || 'binary/octet-stream',
      cacheControl: req.headers['cache-control'],
    });
    record.status = 200;
    const headers = { ETag: `"${crypto.createHash('md5').update(body).digest('hex')}"`, 'Content-Length': 0 };
    if (declared) headers['x-amz-checksum-sha256'] = declared;
    res.writeHead(200, headers);
    return res.end();
  }

  const obj = objects.get(id);
  if (req.method !== 'GET' && req.method !== 'HEAD') return answer(405, 'MethodNotAllowed', 'method not allowed');
  if (!obj) return answer(404, 'NoSuchKey', 'The specified key does not exist.');
  const headers = {
    'Content-Type': obj.contentType, ETag: `"${crypto.createHash('md5').update(obj.body).digest('hex')}"`,
    'Accept-Ranges': 'bytes',
  };
  if (obj.cacheControl) headers['Cache-Control'] = obj.cacheControl;
  const checksumMode = String(req.headers['x-amz-checksum-mode'] || '').toUpperCase() === 'ENABLED';

  let status = 200;
  let slice = obj.body;
  const range = req.headers.range;
  if (req.method === 'GET' && range !== undefined) {
    // Strict on purpose: a malformed range is a client fault the tests must see.
    const r = /^bytes=(\d+)-(\d*)$/.exec(range);
    if (!r) return answer(400, 'InvalidArgument', `malformed Range ${JSON.stringify(range)}`);
    const start = Number(r[1]);
    const end = r[2] === '' ? obj.body.length - 1 : Math.min(Number(r[2]), obj.body.length - 1);
    if (start >= obj.body.length || end < start) {
      res.setHeader('Content-Range', `bytes */${obj.body.length}`);
      return answer(416, 'InvalidRange', 'The requested range is not satisfiable');
    }
    slice = obj.body.subarray(start, end + 1);
    status = 206;
    headers['Content-Range'] = `bytes ${start}-${end}/${obj.body.length}`;
  }
  if (checksumMode && obj.checksum && status === 200) headers['x-amz-checksum-sha256'] = obj.checksum;
  headers['Content-Length'] = slice.length;
  record.status = status;
  res.writeHead(status, headers);
  res.end(req.method === 'HEAD' ? undefined : slice);
});
