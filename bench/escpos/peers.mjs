// The npm ESC/POS encoders, timed on the same PNG files: PNG bytes in,
// ESC/POS bytes out, median of repeated runs. Prints one JSON object.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { PNG } = require('pngjs');
const ReceiptPrinterEncoder = require('@point-of-sale/receipt-printer-encoder');
const { ThermalPrinter, PrinterTypes } = require('node-thermal-printer');

const [, , runsArg, ...files] = process.argv;
const runs = Number(runsArg);

const encoders = {
  // The browser-side encoder, fed the pixels that pngjs decodes.
  'receipt-printer-encoder+pngjs': async (png) => {
    const img = PNG.sync.read(png);
    const enc = new ReceiptPrinterEncoder({ language: 'esc-pos', imageMode: 'raster' });
    return enc.initialize().image({ data: img.data, width: img.width, height: img.height }, img.width,
      img.height, 'threshold', 128).cut().encode();
  },
  // node-thermal-printer decodes the PNG itself (pngjs inside).
  'node-thermal-printer': async (png) => {
    const p = new ThermalPrinter({ type: PrinterTypes.EPSON, interface: 'tcp://127.0.0.1:9' });
    await p.printImageBuffer(png);
    p.cut();
    return p.getBuffer();
  },
};

// The same encoder's dithering modes, for the photo.
const DITHER = { 'floyd-steinberg': 'floydsteinberg', atkinson: 'atkinson', bayer: 'bayer' };
for (const [ours, theirs] of Object.entries(DITHER)) {
  encoders[`receipt-printer-encoder+pngjs/dither-${ours}`] = async (png) => {
    const img = PNG.sync.read(png);
    const enc = new ReceiptPrinterEncoder({ language: 'esc-pos', imageMode: 'raster' });
    return enc.initialize().image({ data: img.data, width: img.width, height: img.height }, img.width,
      img.height, theirs, 128).cut().encode();
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const out = {};
for (const file of files) {
  const png = readFileSync(file);
  out[file] = {};
  for (const [name, fn] of Object.entries(encoders)) {
    if (name.includes('/dither-') && !file.includes('photo')) continue;
    await fn(png);  // warm-up
    const times = [];
    let bytes = 0;
    for (let i = 0; i < runs; i++) {
      const t = process.hrtime.bigint();
      const r = await fn(png);
      times.push(Number(process.hrtime.bigint() - t) / 1e6);
      bytes = r.length;
    }
    out[file][name] = { median_ms: median(times), bytes };
  }
}
console.log(JSON.stringify(out));
