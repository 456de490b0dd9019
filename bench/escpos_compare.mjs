// The comparison half of escpos_compare.sh: encodes the receipt of
// escpos_receipt.json with the npm package esc-pos-encoder, one encoder call
// per command of the list, and prints the time per receipt as JSON.
// Usage: node escpos_compare.mjs <folder holding node_modules> <receipt.json> [seconds]
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const [moduleDir, receiptPath, secondsArg] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(moduleDir), 'package.json'));
const EscPosEncoder = require('esc-pos-encoder');
const commands = JSON.parse(readFileSync(receiptPath, 'utf8'));
const seconds = Number(secondsArg || 3);
const columns = 48;

function setStyle(encoder, style) {
  const s = String(style || '').toUpperCase();
  encoder.bold(s.includes('B'));
  encoder.italic(s.includes('I'));
  encoder.underline(s.includes('U'));
}

function tableCustom(encoder, value) {
  const cells = Array.isArray(value) ? value : value.column;
  const defs = cells.map((cell) => ({
    width: Math.floor(typeof cell.width === 'number' ? cell.width * columns : cell.cols || columns / cells.length),
    align: String(cell.align || 'left').toLowerCase() === 'right' ? 'right' : 'left',
  }));
  const row = cells.map((cell) => {
    const text = String(cell.text ?? '');
    if (String(cell.style || '').toUpperCase() !== 'B') return text;
    return (e) => e.bold(true).text(text).bold(false);
  });
  encoder.table(defs, [row]);
}

function encode(list) {
  const encoder = new EscPosEncoder({ columns });
  for (const { type, value } of list) {
    switch (type) {
      case 'text':
        encoder.line(String(value ?? ''));
        break;
      case 'align':
        encoder.align({ CT: 'center', RT: 'right' }[String(value).toUpperCase()] || 'left');
        break;
      case 'style':
        setStyle(encoder, value);
        break;
      case 'size':
        encoder.width(1 + (value[0] || 0)).height(1 + (value[1] || 0));
        break;
      case 'drawline':
        encoder.rule();
        break;
      case 'feed':
        encoder.newline(Number(value) || 1);
        break;
      case 'table': {
        const width = Math.floor(columns / value.length);
        encoder.table(
          value.map(() => ({ width, align: 'left' })),
          [value.map(String)],
        );
        break;
      }
      case 'tableCustom':
        tableCustom(encoder, value);
        break;
      case 'qrcode':
        encoder.qrcode(String(value), { model: 2, size: 6, errorlevel: 'm' });
        break;
      case 'barcode':
        encoder.barcode(String(value), 'code128', { height: 162, text: true });
        break;
      case 'cut':
        encoder.newline(3).cut();
        break;
      default:
        break;
    }
  }
  return encoder.encode();
}

let size = encode(commands).length;
for (let i = 0; i < 200; i++) size = encode(commands).length;  // warm-up

let iterations = 0;
const start = process.hrtime.bigint();
const budget = BigInt(Math.round(seconds * 1e9));
let elapsed = 0n;
while (elapsed < budget) {
  for (let i = 0; i < 50; i++) size = encode(commands).length;
  iterations += 50;
  elapsed = process.hrtime.bigint() - start;
}
const ns = Number(elapsed) / iterations;
console.log(JSON.stringify({ ns_per_receipt: ns, output_bytes: size, iterations, bytes_per_second: (size * 1e9) / ns }));
