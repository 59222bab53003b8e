'use strict';
// Signs one URL with AWS's CloudFront signer and a custom policy, for tests:
//   node cloudfront_sign.js <url> <key-pair-id> <private-key.pem> <epoch-seconds>
// Prints the signed URL.
const fs = require('node:fs');
const { getSignedUrl } = require('@aws-sdk/cloudfront-signer');

const [url, keyPairId, keyFile, epoch] = process.argv.slice(2);
const q = url.indexOf('?');
const resource = q < 0 ? url : url.slice(0, q);
const policy = JSON.stringify({ Statement: [{ Resource: resource, Condition: { DateLessThan: { 'AWS:EpochTime': Number(epoch) } } }] });
process.stdout.write(getSignedUrl({ url, keyPairId, privateKey: fs.readFileSync(keyFile, 'utf8'), policy }) + '\n');
