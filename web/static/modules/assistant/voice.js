// Voice use of the assistant: answers read aloud, by the panel's speech service in short pieces
// when the features answer offers it and the spoken language is the main one, else (and for the
// rest of an answer after a failed piece) by the browser's own voices; questions spoken into
// the browser's speech recognition where it offers one, optionally after a wake phrase.
import {
  kPieceSize,
  kSpokenLimit,
  SpeechText,
  speechPieces,
} from '/static/modules/assistant/speech.js';

// Set once the speech route answers 409: the server reads nothing more for this visit.
let serverOff = false;
export function serverSpeechOff() {
  return serverOff;
}

const sameLang = (a, b) => String(a || '').toLowerCase() === String(b || '').toLowerCase();

// The browser voice of that name, else one for the language, else the browser's choice.
function browserVoiceFor(name, lang) {
  const synth = window.speechSynthesis;
  const voices = synth && synth.getVoices ? synth.getVoices() : [];
  return (
    voices.find((v) => v.name === name) ||
    voices.find((v) => sameLang(v.lang, lang)) ||
    voices.find((v) =>
      String(v.lang || '')
        .toLowerCase()
        .startsWith(String(lang).slice(0, 2).toLowerCase()),
    ) ||
    null
  );
}

function speakInBrowser(text, lang, voiceName, stopped) {
  return new Promise((resolve) => {
    const synth = window.speechSynthesis;
    if (!synth || typeof SpeechSynthesisUtterance === 'undefined' || stopped()) {
      resolve();
      return;
    }
    const u = new SpeechSynthesisUtterance(text);
    u.lang = lang;
    const voice = browserVoiceFor(voiceName, lang);
    if (voice) u.voice = voice;
    u.onend = () => resolve();
    u.onerror = () => resolve();
    synth.speak(u);
  });
}

// The audio of one piece from the panel; throws on any failure (a 409 also ends server speech
// for the visit).
async function fetchPiece(text, signal) {
  const res = await fetch('/api/assistant/tts', {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', Accept: 'audio/*' },
    body: JSON.stringify({ text }),
    signal,
  });
  if (res.status === 409) serverOff = true;
  if (!res.ok) throw new Error(`speech answered ${res.status}`);
  return res.blob();
}

function playBlob(blob, player, stopped) {
  return new Promise((resolve, reject) => {
    if (stopped()) {
      resolve();
      return;
    }
    const url = URL.createObjectURL(blob);
    const done = (fn) => () => {
      URL.revokeObjectURL(url);
      player.onended = null;
      player.onerror = null;
      player.onpause = null;
      fn();
    };
    player.onended = done(resolve);
    player.onpause = done(resolve);
    player.onerror = done(() => reject(new Error('the audio could not be played')));
    player.src = url;
    player.play().catch(done(() => reject(new Error('the audio could not be played'))));
  });
}

// Reads answers aloud one after another; `stop` silences the current one (barge-in).
export function createSpeaker(voice) {
  const player = new Audio();
  let generation = 0;
  let abort = null;
  const speaker = {
    speaking: false,
    stop() {
      generation++;
      if (abort) abort.abort();
      player.pause();
      if (window.speechSynthesis) window.speechSynthesis.cancel();
      speaker.speaking = false;
    },
    // Reads `markdown` in `lang`; resolves when done or stopped.
    async say(markdown, lang) {
      speaker.stop();
      const mine = ++generation;
      const stopped = () => generation !== mine;
      const pieces = speechPieces(SpeechText(markdown, kSpokenLimit, lang), kPieceSize);
      let server = voice.serverTts && sameLang(lang, voice.lang);
      speaker.speaking = true;
      for (const piece of pieces) {
        if (stopped()) return;
        if (server && !serverOff) {
          try {
            abort = new AbortController();
            const blob = await fetchPiece(piece, abort.signal);
            await playBlob(blob, player, stopped);
            continue;
          } catch {
            if (stopped()) return;
            // This piece and the rest of the answer go to the browser's voices.
            server = false;
          }
        }
        await speakInBrowser(piece, lang, voice.browserVoice, stopped);
      }
      if (!stopped()) speaker.speaking = false;
    },
  };
  return speaker;
}

export function recognitionOffered() {
  return (
    typeof window !== 'undefined' && !!(window.SpeechRecognition || window.webkitSpeechRecognition)
  );
}

// The question after the wake phrase, "" when the phrase does not open the transcript, or the
// whole transcript when no phrase is asked for.
export function afterWakePhrase(transcript, phrase) {
  const t = String(transcript || '').trim();
  if (!phrase) return t;
  const norm = (w) =>
    w
      .toLowerCase()
      .replace(/[^\p{L}\p{M}\p{N}]/gu, '')
      .trim();
  const want = String(phrase).split(/\s+/).map(norm).filter(Boolean);
  const tokens = t.split(/\s+/);
  let i = 0;
  for (const w of want) {
    while (i < tokens.length && norm(tokens[i]) === '') i++;
    if (i >= tokens.length || norm(tokens[i]) !== w) return '';
    i++;
  }
  // The question as spoken, without the comma after the phrase.
  return tokens
    .slice(i)
    .join(' ')
    .replace(/^[^\p{L}\p{N}]+/u, '')
    .trim();
}

// Listens in `lang`; each final transcript (after the wake phrase, when one is set) goes to
// `onQuestion`, and `onSpeech` is told as soon as the operator starts talking (for barge-in).
export function startListening({ lang, wakePhrase, onQuestion, onSpeech, onEnd, onError }) {
  const Recognition = window.SpeechRecognition || window.webkitSpeechRecognition;
  const rec = new Recognition();
  rec.lang = lang;
  rec.continuous = !!wakePhrase;
  rec.interimResults = false;
  rec.onspeechstart = () => onSpeech && onSpeech();
  rec.onresult = (e) => {
    for (let i = e.resultIndex; i < e.results.length; i++) {
      if (!e.results[i].isFinal) continue;
      const question = afterWakePhrase(e.results[i][0].transcript, wakePhrase);
      if (question) onQuestion(question);
    }
  };
  rec.onerror = (e) => onError && onError(e.error || 'speech recognition failed');
  rec.onend = () => onEnd && onEnd();
  rec.start();
  return () => rec.stop();
}
