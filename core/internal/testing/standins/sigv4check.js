'use strict';
// Signature V4 checking for the stand-ins: every request's signature is
// recomputed with AWS's own signer (@smithy/signature-v4) from what arrived
// on the wire, and anything that does not match is refused.
//
//   const { SigV4Checker } = require('./sigv4check');
//   const checker = new SigV4Checker({ service: 'ses', region: 'eu-west-1',
//     keys: { AKID: { secretKey: 'SECRET', sessionToken: 'optional' } } });
//   const verdict = await checker.verify(req, bodyBuffer);   // header or query signature
//   if (!verdict.ok) -> answer 403 with verdict.reason
//
// Options: uriEscapePath (default: true except for service "s3", as AWS
// does), maxSkewSeconds (default 900).
const { SignatureV4 } = require('@smithy/signature-v4');
const { Sha256 } = require('@aws-crypto/sha256-js');

const AUTH_RE = /^AWS4-HMAC-SHA256 Credential=([^/,\s]+)\/(\d{8})\/([^/,\s]*)\/([^/,\s]+)\/aws4_request, ?SignedHeaders=([a-z0-9\-;.]+), ?Signature=([0-9a-f]{64})$/;
const PRESIGN_PARAMS = ['X-Amz-Algorithm', 'X-Amz-Credential', 'X-Amz-Date', 'X-Amz-Expires', 'X-Amz-SignedHeaders', 'X-Amz-Signature', 'X-Amz-Security-Token'];

// "20240305T141502Z" -> Date
function parseAmzDate(s) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(s || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// Splits a raw request target into its path (as sent) and its query
// parameters (decoded, repeated names as arrays).
function splitTarget(target) {
  const q = target.indexOf('?');
  const path = q < 0 ? target : target.slice(0, q);
  const raw = q < 0 ? '' : target.slice(q + 1);
  const query = {};
  for (const part of raw.split('&')) {
    if (part === '') continue;
    const eq = part.indexOf('=');
    const k = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
    const v = decodeURIComponent(eq < 0 ? '' : part.slice(eq + 1));
    if (k in query) query[k] = [].concat(query[k], v);
    else query[k] = v;
  }
  return { path, query };
}

function timingSafeEqualText(a, b) {
  const crypto = require('node:crypto');
  const ab = Buffer.from(String(a));
  const bb = Buffer.from(String(b));
  return ab.length === bb.length && crypto.timingSafeEqual(ab, bb);
}

class SigV4Checker {
  constructor({ service, region, keys, uriEscapePath, maxSkewSeconds = 900 }) {
    this.service = service;
    this.region = region;
    this.keys = keys || {};
    this.uriEscapePath = uriEscapePath === undefined ? service !== 's3' : uriEscapePath;
    this.maxSkewSeconds = maxSkewSeconds;
  }

  signerFor(accessKey) {
    const k = this.keys[accessKey];
    if (!k) return null;
    return new SignatureV4({
      service: this.service,
      region: this.region,
      sha256: Sha256,
      uriEscapePath: this.uriEscapePath,
      applyChecksum: false,
      credentials: { accessKeyId: accessKey, secretAccessKey: k.secretKey, sessionToken: k.sessionToken || undefined },
    });
  }

  // The request as it arrived, with only the named headers.
  wireRequest(req, names, body) {
    const { path, query } = splitTarget(req.url);
    const [hostname, port] = String(req.headers.host || '').split(':');
    const headers = {};
    for (const n of names) {
      if (req.headers[n] === undefined) return { missing: n };
      headers[n] = Array.isArray(req.headers[n]) ? req.headers[n].join(',') : String(req.headers[n]);
    }
    return {
      request: {
        method: req.method, protocol: 'http:', hostname, port: port ? Number(port) : undefined,
        path, query, headers, body: body && body.length ? body : undefined,
      },
    };
  }

  // Verifies the signature of a request whose body has been read in full.
  // Returns { ok: true, accessKey, mode } or { ok: false, reason }.
  async verify(req, body) {
    const { query } = splitTarget(req.url);
    if (query['X-Amz-Signature'] !== undefined) return this.verifyQuery(req);
    return this.verifyHeader(req, body);
  }

  async verifyHeader(req, body) {
    const auth = req.headers.authorization;
    if (!auth) return { ok: false, reason: 'missing Authorization' };
    const m = AUTH_RE.exec(auth);
    if (!m) return { ok: false, reason: 'malformed Authorization' };
    const [, accessKey, shortDate, region, service, signedList] = m;
    if (region !== this.region || service !== this.service)
      return { ok: false, reason: `scope ${region}/${service} is not ${this.region}/${this.service}` };
    const signer = this.signerFor(accessKey);
    if (!signer) return { ok: false, reason: 'unknown access key' };
    const date = parseAmzDate(req.headers['x-amz-date']);
    if (!date) return { ok: false, reason: 'missing or malformed X-Amz-Date' };
    if (req.headers['x-amz-date'].slice(0, 8) !== shortDate) return { ok: false, reason: 'scope date differs from X-Amz-Date' };
    if (Math.abs(Date.now() - date.getTime()) > this.maxSkewSeconds * 1000) return { ok: false, reason: 'request time too skewed' };
    const names = signedList.split(';');
    if (!names.includes('host')) return { ok: false, reason: 'host is not signed' };
    const k = this.keys[accessKey];
    if (k.sessionToken) {
      if (!timingSafeEqualText(req.headers['x-amz-security-token'] || '', k.sessionToken))
        return { ok: false, reason: 'missing or wrong session token' };
    }
    const w = this.wireRequest(req, names, body);
    if (w.missing) return { ok: false, reason: `signed header ${w.missing} is missing` };
    const signed = await signer.sign(w.request, { signingDate: date, signableHeaders: new Set(names) });
    if (!timingSafeEqualText(signed.headers.authorization, auth))
      return { ok: false, reason: 'signature does not match' };
    return { ok: true, accessKey, mode: 'header' };
  }

  async verifyQuery(req) {
    const { query } = splitTarget(req.url);
    if (query['X-Amz-Algorithm'] !== 'AWS4-HMAC-SHA256') return { ok: false, reason: 'bad X-Amz-Algorithm' };
    const cred = /^([^/]+)\/(\d{8})\/([^/]*)\/([^/]+)\/aws4_request$/.exec(query['X-Amz-Credential'] || '');
    if (!cred) return { ok: false, reason: 'malformed X-Amz-Credential' };
    const [, accessKey, , region, service] = cred;
    if (region !== this.region || service !== this.service)
      return { ok: false, reason: `scope ${region}/${service} is not ${this.region}/${this.service}` };
    const signer = this.signerFor(accessKey);
    if (!signer) return { ok: false, reason: 'unknown access key' };
    const date = parseAmzDate(query['X-Amz-Date']);
    const expires = Number(query['X-Amz-Expires']);
    if (!date || !Number.isInteger(expires) || expires < 1) return { ok: false, reason: 'malformed X-Amz-Date or X-Amz-Expires' };
    if (Date.now() > date.getTime() + expires * 1000) return { ok: false, reason: 'request has expired' };
    if (date.getTime() - Date.now() > this.maxSkewSeconds * 1000) return { ok: false, reason: 'request time too skewed' };
    const names = String(query['X-Amz-SignedHeaders'] || '').split(';');
    if (!names.includes('host')) return { ok: false, reason: 'host is not signed' };
    const w = this.wireRequest(req, names, undefined);
    if (w.missing) return { ok: false, reason: `signed header ${w.missing} is missing` };
    const r = w.request;
    for (const p of PRESIGN_PARAMS) delete r.query[p];
    r.headers['x-amz-content-sha256'] = 'UNSIGNED-PAYLOAD';
    const unhoistable = new Set(names.filter((n) => n.startsWith('x-amz-')));
    unhoistable.add('x-amz-content-sha256');
    const unsignable = new Set(names.includes('x-amz-content-sha256') ? [] : ['x-amz-content-sha256']);
    let signed;
    try {
      signed = await signer.presign(r, {
        signingDate: date, expiresIn: expires, signableHeaders: new Set(names),
        unhoistableHeaders: unhoistable, unsignableHeaders: unsignable,
      });
    } catch (e) {
      return { ok: false, reason: String(e) };
    }
    if (signed.query['X-Amz-SignedHeaders'] !== query['X-Amz-SignedHeaders'])
      return { ok: false, reason: 'signed header list differs' };
    if (!timingSafeEqualText(signed.query['X-Amz-Signature'], query['X-Amz-Signature']))
      return { ok: false, reason: 'signature does not match' };
    return { ok: true, accessKey, mode: 'query' };
  }
}

module.exports = { SigV4Checker, parseAmzDate, splitTarget };
