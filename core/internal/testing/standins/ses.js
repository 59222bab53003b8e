'use strict';
// Amazon SES (version 2) stand-in: SendEmail at POST /v2/email/outbound-emails.
// Every request must carry a valid Signature V4 for service "ses", checked
// with AWS's own signer; the message must be a simple plain-text e-mail to
// one or more recipients. Accepted messages are kept for the test.
//
//   node ses.js [--region eu-west-1] [--access-key AK --secret-key SK [--session-token T]]
//               [--keys '{"AK":{"secretKey":"SK","sessionToken":"T"}}']
//
// Test hooks (unsigned): GET /__messages (accepted messages, each with its
// raw body text), GET /__requests (every request that arrived, with the
// verdict on its signature), POST /__script {"status": n, "body": text,
// "delayMs": n} (how the following sends are answered; {} restores 200),
// POST /__reset.
const crypto = require('node:crypto');
const { parseArgs, readBody, sendJSON, listen } = require('./serve');
const { SigV4Checker, splitTarget } = require('./sigv4check');

const args = parseArgs(process.argv.slice(2));
const keys = args.keys ? JSON.parse(args.keys) : {};
if (args['access-key'] || !args.keys) {
  keys[args['access-key'] || 'AKIDSTANDIN'] = {
    secretKey: args['secret-key'] || 'standin-secret',
    sessionToken: args['session-token'] || undefined,
  };
}
const checker = new SigV4Checker({ service: 'ses', region: args.region || 'eu-west-1', keys });

let messages = [];
let requests = [];
let script = {};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function sesError(res, status, type, message) {
  sendJSON(res, status, { message }, { 'x-amzn-ErrorType': type });
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isText = (v) => isObject(v) && v.Charset === 'UTF-8' && typeof v.Data === 'string';

// Why a SendEmail body is not a simple plain-text message, or null.
function checkMessage(m) {
  if (!isObject(m)) return 'body is not a JSON object';
  const simple = isObject(m.Content) ? m.Content.Simple : undefined;
  if (!isObject(simple)) return 'Content.Simple missing';
  if (!isObject(simple.Body) || !isText(simple.Body.Text)) return 'Content.Simple.Body.Text must be UTF-8 text';
  if (!isText(simple.Subject)) return 'Content.Simple.Subject must be UTF-8 text';
  const to = isObject(m.Destination) ? m.Destination.ToAddresses : undefined;
  if (!Array.isArray(to) || to.length === 0 || !to.every((a) => typeof a === 'string' && a.includes('@')))
    return 'Destination.ToAddresses must list addresses';
  if (typeof m.FromEmailAddress !== 'string' || !m.FromEmailAddress) return 'FromEmailAddress missing';
  return null;
}

listen(async (req, res) => {
  const { path } = splitTarget(req.url);
  const body = await readBody(req);
  if (path === '/__messages') return sendJSON(res, 200, messages);
  if (path === '/__requests') return sendJSON(res, 200, requests);
  if (path === '/__script' && req.method === 'POST') {
    script = JSON.parse(body.toString() || '{}');
    return sendJSON(res, 200, script);
  }
  if (path === '/__reset') {
    messages = [];
    requests = [];
    script = {};
    return sendJSON(res, 200, {});
  }

  const record = { method: req.method, target: req.url, headers: { ...req.headers }, body: body.toString('utf8') };
  delete record.headers.authorization;
  delete record.headers['x-amz-security-token'];
  requests.push(record);

  const verdict = await checker.verify(req, body);
  record.auth = verdict.ok ? verdict.mode : `refused: ${verdict.reason}`;
  if (!verdict.ok) return sesError(res, 403, 'SignatureDoesNotMatch', verdict.reason);
  if (req.method !== 'POST' || path !== '/v2/email/outbound-emails')
    return sesError(res, 404, 'NotFoundException', `no route for ${req.method} ${path}`);
  if (!/^application\/json\b/.test(req.headers['content-type'] || ''))
    return sesError(res, 400, 'BadRequestException', 'Content-Type must be application/json');

  let m;
  try {
    m = JSON.parse(body.toString('utf8'));
  } catch (e) {
    return sesError(res, 400, 'BadRequestException', `body is not JSON: ${e.message}`);
  }
  const bad = checkMessage(m);
  if (bad) return sesError(res, 400, 'BadRequestException', bad);

  if (script.delayMs) await sleep(script.delayMs);
  if (res.destroyed || req.socket.destroyed) return;
  if (script.status && script.status !== 200) {
    res.writeHead(script.status, { 'Content-Type': 'application/json', 'x-amzn-ErrorType': 'MessageRejected' });
    return res.end(script.body === undefined ? '{"message":"scripted failure"}' : String(script.body));
  }
  const messageId = crypto.randomBytes(12).toString('hex');
  messages.push({
    messageId,
    accessKey: verdict.accessKey,
    from: m.FromEmailAddress,
    to: m.Destination.ToAddresses,
    subject: m.Content.Simple.Subject.Data,
    body: m.Content.Simple.Body.Text.Data,
    raw: body.toString('utf8'),
  });
  return sendJSON(res, 200, { MessageId: messageId });
});
