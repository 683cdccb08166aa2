// Assistant answers as plain spoken sentences, by the same rules the server applies before a
// speech service reads them: Markdown structure becomes sentence breaks, markup disappears, and
// what cannot usefully be read aloud (code, tables, JSON, long inline code, web addresses) is
// left out for one closing sentence that points at the screen. Characters are code points.

// The page speaks answers of at most this many characters, in pieces of about this size.
export const kSpokenLimit = 600;
export const kPieceSize = 220;

// The ASCII white space of the server's patterns (JavaScript's \s is wider).
const S = '[\\t\\n\\f\\r ]';
const P = {
  rule: new RegExp(`^(?:(?:-${S}*){3,}|(?:\\*${S}*){3,}|(?:_${S}*){3,}|(?:=${S}*){3,})$`, 'u'),
  heading: new RegExp(`^#{1,6}${S}+([^\\n]*?)${S}*#*$`, 'u'),
  listItem: new RegExp(`^(?:[-*+]|\\d{1,3}[.)])${S}+([^\\n]*)$`, 'u'),
  taskBox: new RegExp(`^\\[[ xX]\\]${S}+`, 'u'),
  quote: new RegExp(`^(?:>${S}?)+`, 'u'),
  tableSep: new RegExp(`^\\|?${S}*:?-{3,}:?${S}*(?:\\|${S}*:?-{3,}:?${S}*)+\\|?$`, 'u'),
  letterDigit: /[\p{L}\p{N}]/u,
  htmlTag: /<\/?[A-Za-z][^>]*>/gu,
  image: /!\[[^\]]*\]\([^)]*\)/gu,
  link: /\[([^\]]+)\]\([^)]*\)/gu,
  code: /`([^`]*)`/gu,
  smallJSON: new RegExp(`\\{${S}*"[^"]*"${S}*:[^{}]*\\}`, 'gu'),
  webAddress: new RegExp(`https?://[^\\t\\n\\f\\r )\\]>]+`, 'gu'),
  strong: /\*\*|__|~~/gu,
  emphasis: /\*([^*]+)\*/gu,
  arrow: new RegExp(`${S}*(?:->|=>|→)${S}*`, 'gu'),
  pictographs: /[\u{1F000}-\u{1FAFF}\u{2600}-\u{27BF}\u{2B00}-\u{2BFF}\u{2022}\u{FE0F}\u{200D}]/gu,
  escaped: /\\([^A-Za-z0-9\t\n\f\r ])/gu,
  spaces: new RegExp(`${S}+`, 'gu'),
  spaceBefore: new RegExp(`${S}+([,.;:!?)\\]])`, 'gu'),
  emptyParens: new RegExp(`\\(${S}*\\)`, 'gu'),
};
const kTrim = /^[\t\n\v\f\r \u0085\p{Zs}\p{Zl}\p{Zp}]+|[\t\n\v\f\r \u0085\p{Zs}\p{Zl}\p{Zp}]+$/gu;

// The closing sentence by language; English for the rest.
const kOnScreen = {
  en: 'The details are on screen.',
  de: 'Die Einzelheiten stehen auf dem Bildschirm.',
  fr: 'Les détails sont à l’écran.',
  es: 'Los detalles están en la pantalla.',
  nl: 'De details staan op het scherm.',
  it: 'I dettagli sono sullo schermo.',
  pt: 'Os detalhes estão na tela.',
};

export function onScreenSentence(lang) {
  const base = String(lang || 'en')
    .toLowerCase()
    .split('-')[0];
  return kOnScreen[base] || kOnScreen.en;
}

const trim = (s) => s.replace(kTrim, '');
const chars = (s) => Array.from(s);

export function speechTableRow(line) {
  if (line.startsWith('|') && line.split('|').length - 1 >= 2) return true;
  return P.tableSep.test(line);
}

export function speechStartsJSON(line) {
  if (!line.startsWith('[') && !line.startsWith('{')) return false;
  const rest = line.slice(1).replace(/^[ \t]+/, '');
  if (rest === '') return true;
  const c = rest[0];
  if (line[0] === '[') return '{["]-'.includes(c) || (c >= '0' && c <= '9');
  return c === '"' || c === '}';
}

export function speechJSONDepth(line) {
  let depth = 0;
  let inString = false;
  let escape = false;
  for (const c of line) {
    if (escape) escape = false;
    else if (inString) {
      if (c === '\\') escape = true;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{' || c === '[') depth++;
    else if (c === '}' || c === ']') depth--;
  }
  return depth;
}

// `text` is a list of code points longer than `limit`.
export function speechCut(text, limit) {
  const n = Math.min(limit, text.length);
  for (let i = n - 1; i >= 1; i--) {
    if ('.!?'.includes(text[i]) && text[i + 1] === ' ') return trim(text.slice(0, i + 1).join(''));
  }
  let head = text.slice(0, n);
  const space = head.lastIndexOf(' ');
  if (space > 0) head = head.slice(0, space);
  return `${trim(head.join(''))}…`;
}

function newState() {
  const st = { paragraph: [], lastRaw: '', sentences: [], omitted: false };
  st.block = (text) => {
    const t = trim(text.replace(P.spaces, ' '));
    if (!P.letterDigit.test(t)) return;
    const last = chars(t).pop();
    st.sentences.push('.!?:;…'.includes(last) ? t : `${t}.`);
  };
  st.flush = () => {
    if (st.paragraph.length) st.block(st.paragraph.join(' '));
    st.paragraph = [];
    st.lastRaw = '';
  };
  st.inline = (text) => {
    let s = text.replace(P.htmlTag, '').replace(P.image, '').replace(P.link, '$1');
    s = s.replace(P.code, (_, inner) => {
      const t = trim(inner);
      if (chars(t).length <= 40 && !speechStartsJSON(t)) return t;
      st.omitted = true;
      return '';
    });
    while (new RegExp(P.smallJSON.source, 'u').test(s)) {
      s = s.replace(P.smallJSON, '');
      st.omitted = true;
    }
    if (new RegExp(P.webAddress.source, 'u').test(s)) {
      s = s.replace(P.webAddress, '');
      st.omitted = true;
    }
    s = s.replace(P.strong, '').replace(P.emphasis, '$1').replaceAll('*', '');
    s = s.replace(P.arrow, ' to ').replaceAll('|', ', ');
    s = s.replace(P.pictographs, '').replace(P.escaped, '$1').replace(P.spaces, ' ');
    s = s.replace(P.emptyParens, '').replace(P.spaceBefore, '$1');
    return trim(s);
  };
  return st;
}

// The text to speak: at most `limit` characters before the closing sentence (0 or less: no
// limit), the closing sentence in `lang` where the page has a wording for it.
export function SpeechText(text, limit = 600, lang = 'en') {
  const lines = String(text || '')
    .replace(/\r\n?/g, '\n')
    .replaceAll('\u00a0', ' ')
    .split('\n');
  const st = newState();
  for (let i = 0; i < lines.length; i++) {
    let line = trim(lines[i]);
    const blank = (l) => trim(l) === '';
    if (line === '') {
      st.flush();
    } else if (line.startsWith('```') || line.startsWith('~~~')) {
      st.flush();
      st.omitted = true;
      const fence = line.slice(0, 3);
      while (i + 1 < lines.length) {
        i++;
        if (trim(lines[i]).startsWith(fence)) break;
      }
    } else if (speechTableRow(line)) {
      if (st.paragraph.length && st.lastRaw.includes('|')) st.paragraph.pop();
      st.flush();
      st.omitted = true;
      while (i + 1 < lines.length && !blank(lines[i + 1]) && lines[i + 1].includes('|')) i++;
    } else if (speechStartsJSON(line)) {
      st.flush();
      st.omitted = true;
      let depth = speechJSONDepth(line);
      while (depth > 0 && i + 1 < lines.length && !blank(lines[i + 1])) {
        i++;
        depth += speechJSONDepth(lines[i]);
      }
    } else if (P.rule.test(line)) {
      st.flush();
    } else if (P.heading.test(line)) {
      st.flush();
      st.block(st.inline(line.match(P.heading)[1]));
    } else if (P.listItem.test(line)) {
      st.flush();
      st.block(st.inline(line.match(P.listItem)[1].replace(P.taskBox, '')));
    } else {
      line = trim(line.replace(P.quote, ''));
      if (line === '') st.flush();
      else {
        st.paragraph.push(st.inline(line));
        st.lastRaw = line;
      }
    }
  }
  st.flush();
  let joined = st.sentences.join(' ');
  let cut = false;
  if (limit > 0 && chars(joined).length > limit) {
    joined = speechCut(chars(joined), limit);
    cut = true;
  }
  if (!st.omitted && !cut) return joined;
  const closing = onScreenSentence(lang);
  return joined ? `${joined} ${closing}` : closing;
}

// The spoken text in pieces of about `size` characters, cut after sentences where it can be,
// else at a space, so each piece is one short request to the speech service.
export function speechPieces(text, size = 220) {
  const pieces = [];
  let rest = chars(text);
  while (rest.length > size) {
    let at = -1;
    for (let i = size; i > size / 2; i--) {
      if ('.!?'.includes(rest[i - 1]) && rest[i] === ' ') {
        at = i;
        break;
      }
    }
    if (at < 0) at = rest.slice(0, size).lastIndexOf(' ');
    if (at <= 0) at = size;
    pieces.push(trim(rest.slice(0, at).join('')));
    rest = rest.slice(at);
  }
  const last = trim(rest.join(''));
  if (last) pieces.push(last);
  return pieces.filter((p) => p !== '');
}
