// The npm image-to-ZPL converter on the same PNG files as the agent: PNG
// bytes in, one ^XA…^GFA…^XZ label out. zpl-image works on RGBA pixels in
// Node (its canvas entry points are for browsers), so pngjs decodes the PNG
// first, as its documentation shows, and the timing covers decode + convert.
// Both of its encodings are timed: ACS (run-length hex, what any printer
// takes) and Z64 (deflate). Trimming is off: the whole label is printed, as
// the agent prints it. Prints one JSON object: file -> peer -> median ms.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { PNG } = require('pngjs');
const { rgbaToACS, rgbaToZ64 } = require('zpl-image');

const [, , runsArg, ...files] = process.argv;
const runs = Number(runsArg);

const label = (res, field) =>
  `^XA^PW${res.rowlen * 8}^LH0,0^FO0,0^GFA,${res.length},${res.length},${res.rowlen},${res[field]}^FS^XZ\n`;

const peers = {
  'zpl-image/acs+pngjs': (png) => {
    const img = PNG.sync.read(png);
    return label(rgbaToACS(img.data, img.width, { black: 50, notrim: true }), 'acs');
  },
  'zpl-image/z64+pngjs': (png) => {
    const img = PNG.sync.read(png);
    return label(rgbaToZ64(img.data, img.width, { black: 50, notrim: true }), 'z64');
  },
};

function middle(times) {
  times.sort((a, b) => a - b);
  const half = times.length >> 1;
  return times.length & 1 ? times[half] : (times[half - 1] + times[half]) / 2;
}

const out = {};
for (const file of files) {
  const png = readFileSync(file);
  out[file] = {};
  for (const [name, convert] of Object.entries(peers)) {
    convert(png); // warm-up
    const times = [];
    let bytes = 0;
    for (let i = 0; i < runs; i++) {
      const start = process.hrtime.bigint();
      bytes = convert(png).length;
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    out[file][name] = { median_ms: middle(times), bytes };
  }
}
console.log(JSON.stringify(out));
