// The page's spoken text against the Markdown-in, speech-out table the server's own conversion
// is checked against, and the pieces answers are read in.
//
//   node tests/e2e/assistant_voice_text.test.mjs
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  SpeechText,
  onScreenSentence,
  speechPieces,
} from '../../web/static/modules/assistant/speech.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const cases = JSON.parse(
  readFileSync(path.join(here, '..', 'fixtures', 'speech_text.json'), 'utf8'),
);
const failures = [];
const expect = (name, got, want) => {
  if (got !== want)
    failures.push(`${name}:\n  got  ${JSON.stringify(got)}\n  want ${JSON.stringify(want)}`);
};

if (cases.length === 0) failures.push('the table is empty');
for (const c of cases) expect(c.name, SpeechText(c.in, c.limit), c.out);

// The closing sentence follows the spoken language where the page has a wording for it.
expect('German closing sentence', SpeechText('```\nx\n```', 600, 'de-DE'), onScreenSentence('de'));
expect('unknown language', SpeechText('```\nx\n```', 600, 'sw'), 'The details are on screen.');

// Pieces: after sentence ends where one lies in the second half, never longer than asked,
// nothing lost.
const long = Array.from({ length: 30 }, (_, i) => `Service number ${i} is running well.`).join(' ');
const pieces = speechPieces(long, 220);
if (pieces.length < 4) failures.push(`only ${pieces.length} pieces`);
for (const p of pieces) {
  if (Array.from(p).length > 220) failures.push(`a piece of ${p.length} characters`);
  if (!p.endsWith('.')) failures.push(`a piece not cut at a sentence end: ${p}`);
}
expect('pieces joined', pieces.join(' '), long);
const words = 'word '.repeat(100).trim();
expect('pieces without sentence ends', speechPieces(words, 220).join(' '), words);
expect('a short text', speechPieces('Hi.', 220).join('|'), 'Hi.');

if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`ok: ${cases.length} shared cases`);
