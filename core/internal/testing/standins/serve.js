'use strict';
// Shared plumbing of the stand-ins: command-line options, reading bodies,
// and listening on a loopback port chosen by the system. A stand-in prints
// exactly one line to standard output, "PORT <n>", once it listens; its
// logs go to standard error.
const http = require('node:http');

// "--name value" pairs (and "--flag" alone as true) into an object.
function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) continue;
    const name = a.slice(2);
    if (i + 1 < argv.length && !argv[i + 1].startsWith('--')) out[name] = argv[++i];
    else out[name] = true;
  }
  return out;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function sendJSON(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length, ...headers });
  res.end(body);
}

// Starts the server on 127.0.0.1 and a free port; the handler may be async
// (a thrown error answers 500).
function listen(handler) {
  const server = http.createServer((req, res) => {
    Promise.resolve()
      .then(() => handler(req, res))
      .catch((e) => {
        process.stderr.write(`stand-in: ${req.method} ${req.url}: ${e && e.stack ? e.stack : e}\n`);
        if (!res.headersSent) sendJSON(res, 500, { error: String(e) });
        else res.destroy();
      });
  });
  server.keepAliveTimeout = 30000;
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`PORT ${server.address().port}\n`);
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // The test that started us is gone when its end of stdin closes.
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
  return server;
}

module.exports = { parseArgs, readBody, sendJSON, listen };
