'use strict';
// A generic signed-API stand-in: checks each request's Signature V4 for one
// service and region (body hashed as sent) and answers 200 with what it saw,
// or 403 with the reason.
//
//   node sigv4echo.js --service ses --region eu-west-1 --access-key AK --secret-key SK [--session-token T]
const { parseArgs, readBody, sendJSON, listen } = require('./serve');
const { SigV4Checker } = require('./sigv4check');

const args = parseArgs(process.argv.slice(2));
const checker = new SigV4Checker({
  service: args.service || 'service',
  region: args.region || 'us-east-1',
  keys: {
    [args['access-key'] || 'AKIDSTANDIN']: {
      secretKey: args['secret-key'] || 'standin-secret',
      sessionToken: typeof args['session-token'] === 'string' ? args['session-token'] : undefined,
    },
  },
});

listen(async (req, res) => {
  const body = await readBody(req);
  const verdict = await checker.verify(req, body);
  if (!verdict.ok) return sendJSON(res, 403, { error: verdict.reason });
  return sendJSON(res, 200, { method: req.method, target: req.url, bodyBytes: body.length, mode: verdict.mode });
});
