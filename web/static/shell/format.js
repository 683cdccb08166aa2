// Sizes as the pages show them. This file imports nothing, so the browser tests' node runner
// can load it as it stands.

const kUnits = ['B', 'KB', 'MB', 'GB', 'TB'];

export const kMiB = 1048576;
export const kGiB = 1073741824;

// A byte count as text, in steps of 1024: "512 B", "2.0 KB", "150 KB", "1.5 GB". Bytes are
// always whole; a larger unit has one decimal below `wholeFrom` and none from there. A figure
// still in the smallest unit (`from` above "B") is rounded to one decimal without a trailing
// ".0", so 5 MB reads "5 MB" and not "5.0 MB". Counts below zero read as zero.
//   from       the smallest unit shown ("B")
//   upTo       the largest unit shown ("TB"); larger figures stay in it
//   wholeFrom  the figure from which no decimal is shown (100)
//   missing    the text for a value that is not a finite number ("")
export function fmtBytes(n, { from = 'B', upTo = 'TB', wholeFrom = 100, missing = '' } = {}) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return missing;
  const last = kUnits.indexOf(upTo);
  let i = kUnits.indexOf(from);
  let v = Math.max(0, n) / 1024 ** i;
  while (v >= 1024 && i < last) {
    v /= 1024;
    i += 1;
  }
  const unit = kUnits[i];
  if (unit === 'B' || v >= wholeFrom) return `${Math.round(v)} ${unit}`;
  if (unit === from) return `${Math.round(v * 10) / 10} ${unit}`;
  return `${v.toFixed(1)} ${unit}`;
}

// Megabytes as the memory figures read everywhere (the machine's memory on the overview, the
// Memory page, a host's services): whole from 10 MB, in GB from 1024 MB (whole again from 10 GB),
// never in TB, and "—" for a figure the reading lacks.
const kMemoryFigures = { from: 'MB', upTo: 'GB', wholeFrom: 10, missing: '—' };
export function fmtMB(mb) {
  return fmtBytes(typeof mb === 'number' ? mb * kMiB : undefined, kMemoryFigures);
}
