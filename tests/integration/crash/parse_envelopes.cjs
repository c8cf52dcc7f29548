// Reads envelope files with the ingest service's own JavaScript parser and prints, as JSON, what it
// found in each: {"headers": ..., "items": [{"header": ..., "payload": ...}]}. A payload that the
// parser left as bytes is printed as text.
//
// Usage: node parse_envelopes.cjs <directory with node_modules> <envelope file>...
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

const [packageDirectory, ...files] = process.argv.slice(2);
const { parseEnvelope } = createRequire(path.join(packageDirectory, 'package.json'))('@sentry/core');

const parsed = files.map((file) => {
  const [headers, items] = parseEnvelope(new Uint8Array(fs.readFileSync(file)));
  return {
    headers,
    items: items.map(([header, payload]) => ({
      header,
      payload: payload instanceof Uint8Array ? Buffer.from(payload).toString('utf8') : payload,
    })),
  };
});
process.stdout.write(JSON.stringify(parsed));
