'use strict';
// Amazon Rekognition stand-in: DetectModerationLabels at POST / with
// X-Amz-Target "RekognitionService.DetectModerationLabels" and Content-Type
// "application/x-amz-json-1.1". Every request must carry a valid Signature V4
// for service "rekognition", checked with AWS's own signer, and name an
// object of the configured bucket.
//
//   node rekognition.js [--region eu-west-1] [--access-key AK --secret-key SK] [--bucket media]
//
// Answers are scripted per object name: POST /__script
//   {"answers": {"<name>": {"status": n, "body": <JSON value or text>, "raw": true|false,
//                           "delayMs": n, "hangup": true}},
//    "default": {...}}
// "body" is sent as JSON unless "raw" is set (then as the text given);
// "hangup" closes the connection without an answer. Without a script an
// object gets 200 {"ModerationLabels": []}.
// Test hooks (unsigned): GET /__requests (every request, with the verdict on
// its signature and the raw body), POST /__reset.
const { parseArgs, readBody, sendJSON, listen } = require('./serve');
const { SigV4Checker, splitTarget } = require('./sigv4check');

const args = parseArgs(process.argv.slice(2));
const bucket = args.bucket || 'media';
const checker = new SigV4Checker({
  service: 'rekognition',
  region: args.region || 'eu-west-1',
  keys: { [args['access-key'] || 'AKIDSTANDIN']: { secretKey: args['secret-key'] || 'standin-secret' } },
});

let requests = [];
let script = { answers: {}, default: null };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function awsError(res, status, type, message) {
  res.writeHead(status, { 'Content-Type': 'application/x-amz-json-1.1' });
  res.end(JSON.stringify({ __type: type, Message: message }));
}

listen(async (req, res) => {
  const { path } = splitTarget(req.url);
  const body = await readBody(req);
  if (path === '/__requests') return sendJSON(res, 200, requests);
  if (path === '/__script' && req.method === 'POST') {
    const s = JSON.parse(body.toString() || '{}');
    script = { answers: s.answers || {}, default: s.default || null };
    return sendJSON(res, 200, script);
  }
  if (path === '/__reset') {
    requests = [];
    script = { answers: {}, default: null };
    return sendJSON(res, 200, {});
  }

  const record = { method: req.method, target: req.url, headers: { ...req.headers }, body: body.toString('utf8') };
  delete record.headers.authorization;
  requests.push(record);

  const verdict = await checker.verify(req, body);
  record.auth = verdict.ok ? verdict.mode : `refused: ${verdict.reason}`;
  if (!verdict.ok) return awsError(res, 403, 'InvalidSignatureException', verdict.reason);
  if (req.method !== 'POST' || path !== '/') return awsError(res, 404, 'UnknownOperationException', 'no such route');
  if (req.headers['x-amz-target'] !== 'RekognitionService.DetectModerationLabels')
    return awsError(res, 400, 'UnknownOperationException', `unknown target ${req.headers['x-amz-target']}`);
  if (req.headers['content-type'] !== 'application/x-amz-json-1.1')
    return awsError(res, 400, 'SerializationException', 'Content-Type must be application/x-amz-json-1.1');
  let input;
  try {
    input = JSON.parse(body.toString('utf8'));
  } catch (e) {
    return awsError(res, 400, 'SerializationException', `body is not JSON: ${e.message}`);
  }
  const obj = input && input.Image && input.Image.S3Object;
  if (!obj || typeof obj.Bucket !== 'string' || typeof obj.Name !== 'string' || !obj.Name)
    return awsError(res, 400, 'InvalidParameterException', 'Image.S3Object with Bucket and Name expected');
  if (input.MinConfidence !== undefined && typeof input.MinConfidence !== 'number')
    return awsError(res, 400, 'InvalidParameterException', 'MinConfidence must be a number');
  if (obj.Bucket !== bucket) return awsError(res, 400, 'InvalidS3ObjectException', `unknown bucket ${obj.Bucket}`);
  record.object = obj.Name;

  const a = script.answers[obj.Name] || script.default || { status: 200, body: { ModerationLabels: [] } };
  if (a.delayMs) await sleep(a.delayMs);
  if (res.destroyed || req.socket.destroyed) return;
  if (a.hangup) return req.socket.destroy();
  const status = a.status || 200;
  const text = a.raw ? String(a.body) : JSON.stringify(a.body === undefined ? {} : a.body);
  res.writeHead(status, { 'Content-Type': 'application/x-amz-json-1.1', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
});
