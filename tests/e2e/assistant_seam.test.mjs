// The assistant's seam for pages (web/static/modules/assistant/ask.js), on its own:
//
//   node tests/e2e/assistant_seam.test.mjs
//
// Documents are compacted and cut to their byte budget with a note; a question is handed over
// only to a mounted widget and only with something to send.
import {
  assistantAsk,
  assistantJsonDoc,
  assistantWhere,
  mountAssistantWidget,
} from '../../web/static/modules/assistant/ask.js';

let failed = 0;
function expect(what, got, want) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    failed++;
    console.error(`FAIL: ${what}\n  got  ${JSON.stringify(got)}\n  want ${JSON.stringify(want)}`);
  }
}

const lines = (n, width) =>
  Array.from({ length: n }, (_, i) => String(i).padEnd(width, 'x')).join('\n');
const docCases = [
  // [what, text, budget, kept text, note]
  ['JSON is compacted', '{ "a": 1,\n  "b": [1, 2] }', 100, '{"a":1,"b":[1,2]}', ''],
  ['other text goes as it came', 'a: 1\n  b: 2\n', 100, 'a: 1\n  b: 2\n', ''],
  [
    'a cut goes back to a line break in the last tenth',
    lines(30, 99),
    1050,
    lines(10, 99),
    'Only the first 1 KB of 3 KB was attached.',
  ],
  [
    'a line break further back is not used',
    'a\n' + 'b'.repeat(2000),
    1500,
    'a\n' + 'b'.repeat(1498),
    'Only the first 2 KB of 2 KB was attached.',
  ],
  [
    'a character is never cut in half',
    'é'.repeat(10),
    5,
    'éé',
    'Only the first 0 KB of 0 KB was attached.',
  ],
  ['exactly the budget is kept whole', 'abcd', 4, 'abcd', ''],
];
for (const [what, text, budget, kept, note] of docCases) {
  const d = assistantJsonDoc('n.txt', text, budget);
  expect(what, [d.name, d.text, d.note], ['n.txt', kept, note]);
}

expect('no environment', assistantWhere(null), 'this panel');
expect(
  'an environment with a host',
  assistantWhere({ id: 'p', name: 'Prod', host: 'db1' }),
  'environment "Prod" (db1)',
);
expect('an environment by id', assistantWhere({ id: 'p' }), 'environment "p"');

expect('no widget', assistantAsk({ question: 'q' }), false);
const asked = [];
const notices = [];
const unmount = mountAssistantWidget({
  ask: (q, docs) => asked.push([q, docs.map((d) => d.name)]),
  notice: (t) => notices.push(t),
});
const doc = { name: 'a.txt', text: 'x' };
const askCases = [
  // [what, request, answer]
  ['nothing to send', { question: '  ', docs: [] }, false],
  ['an empty document is dropped', { question: '', docs: [{ name: 'e', text: '' }] }, false],
  ['a question alone', { question: 'Why?', docs: [] }, true],
  ['a document alone', { question: '', docs: [doc, { name: 'e', text: '' }] }, true],
  ['no document and `empty` set', { question: 'Why?', docs: [], empty: 'Nothing yet.' }, false],
  ['no request', null, false],
];
for (const [what, req, want] of askCases) expect(what, assistantAsk(req), want);
expect('what reached the widget', asked, [
  ['Why?', []],
  ['', ['a.txt']],
]);
expect('the notice', notices, ['Nothing yet.']);
expect('a promise', await assistantAsk(Promise.resolve({ question: 'Later?' })), true);
unmount();
expect('after the widget went', assistantAsk({ question: 'q' }), false);
if (failed) process.exit(1);
console.log('PASS: assistant seam');
