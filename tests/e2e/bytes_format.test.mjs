// The pages' one size formatter (web/static/shell/format.js), on its own:
//
//   node tests/e2e/bytes_format.test.mjs
//
// The common form every page uses, and the memory figures' megabyte form built from its options
// (the one form of a machine's memory on the overview, the Memory page and a host's services).
import { fmtBytes, fmtMB, kGiB, kMiB } from '../../web/static/shell/format.js';

let failed = 0;
function expect(what, got, want) {
  if (got !== want) {
    failed++;
    console.error(`FAIL: ${what}\n  got  ${JSON.stringify(got)}\n  want ${JSON.stringify(want)}`);
  }
}

const kMemory = { from: 'MB', upTo: 'GB', wholeFrom: 10, missing: '—' };
const cases = [
  // [value, options, text]
  [0, undefined, '0 B'],
  [1023, undefined, '1023 B'],
  [512.6, undefined, '513 B'], // a rate in bytes per second: bytes stay whole
  [1024, undefined, '1.0 KB'],
  [1536, undefined, '1.5 KB'],
  [2048, undefined, '2.0 KB'],
  [99.94 * 1024, undefined, '99.9 KB'],
  [99.96 * 1024, undefined, '100.0 KB'], // rounds up to 100 but was below it: still a decimal
  [100 * 1024, undefined, '100 KB'],
  [150 * 1024, undefined, '150 KB'],
  [1023.6 * 1024, undefined, '1024 KB'], // below 1024 before rounding: no step up
  [40 * kMiB, undefined, '40.0 MB'],
  [1.5 * kGiB, undefined, '1.5 GB'],
  [2048 * kGiB, undefined, '2.0 TB'],
  [5000 * 1024 * kGiB, undefined, '5000 TB'], // nothing above TB
  [-5, undefined, '0 B'],
  [undefined, undefined, ''],
  [null, undefined, ''],
  [Number.NaN, undefined, ''],
  [Number.POSITIVE_INFINITY, undefined, ''],
  ['1024', undefined, ''],
  // The memory views: megabytes, whole from 10, gigabytes from 1024 MB and no larger unit.
  [0, kMemory, '0 MB'],
  [-3 * kMiB, kMemory, '0 MB'],
  [0.04 * kMiB, kMemory, '0 MB'],
  [0.5 * kMiB, kMemory, '0.5 MB'],
  [5 * kMiB, kMemory, '5 MB'],
  [5.55 * kMiB, kMemory, '5.6 MB'],
  [9.96 * kMiB, kMemory, '10 MB'],
  [48.2 * kMiB, kMemory, '48 MB'],
  [1023.6 * kMiB, kMemory, '1024 MB'],
  [1024 * kMiB, kMemory, '1.0 GB'],
  [1536 * kMiB, kMemory, '1.5 GB'],
  [10239 * kMiB, kMemory, '10.0 GB'],
  [10240 * kMiB, kMemory, '10 GB'],
  [2048 * kGiB, kMemory, '2048 GB'],
  [undefined, kMemory, '—'],
  [Number.NaN, kMemory, '—'],
];
for (const [value, options, want] of cases) {
  expect(`fmtBytes(${value}, ${JSON.stringify(options)})`, fmtBytes(value, options), want);
}

// Megabyte counts as the memory readings give them: a machine of 23.5 GB reads the same wherever
// it is shown.
const memory = [
  [2867, '2.8 GB'],
  [24064, '24 GB'],
  [512, '512 MB'],
  [7.25, '7.3 MB'],
  [undefined, '—'],
  ['24064', '—'],
];
for (const [mb, want] of memory) expect(`fmtMB(${mb})`, fmtMB(mb), want);

if (failed > 0) {
  console.error(`${failed} case(s) failed`);
  process.exit(1);
}
console.log(`ok: ${cases.length + memory.length} cases`);
