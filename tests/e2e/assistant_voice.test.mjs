// Browser test of the assistant's voice: answers read aloud by a Piper server (a loopback fake
// that speaks with espeak-ng) in pieces, the browser's own voices taking over once that server
// is gone, and the settings form's pick lists filled from the services. The hosted model is a
// loopback fake of the Messages API and its model list (VL_ASSISTANT_BASE_URL); the page's
// speechSynthesis is replaced by a recorder so the fallback can be observed, and speech
// recognition by one the test speaks into.
//
//   node tests/e2e/assistant_voice.test.mjs <path to the velmora binary>
//
// Screenshots go to e2e-screenshots/ in the build folder.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';
import {
  kPieceSize,
  kSpokenLimit,
  SpeechText,
  speechPieces,
} from '../../web/static/modules/assistant/speech.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const kKey = 'sk-e2e-voice-key-0001';

// An answer long enough for several spoken pieces; each sentence names its number.
const kAnswer = Array.from(
  { length: 14 },
  (_, i) => `Sentence ${i + 1} says that the web service on host ${i + 1} answered well.`,
).join(' ');

function sse(type, data) {
  return `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
}

// The hosted model: every chat turn answers kAnswer; the model list has two models.
function startFakeModel(seen) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => {
      body += c;
    });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.method === 'GET' && req.url.startsWith('/v1/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(
          JSON.stringify({
            data: [
              { id: 'claude-voice-1', display_name: 'Claude Voice One' },
              { id: 'claude-voice-2', display_name: 'Claude Voice Two' },
            ],
            has_more: false,
            last_id: 'claude-voice-2',
          }),
        );
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.end(
        [
          sse('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
          sse('content_block_delta', { index: 0, delta: { type: 'text_delta', text: kAnswer } }),
          sse('message_stop', {}),
        ].join(''),
      );
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The speech fakes as a process of their own, so they can be killed mid-answer.
function startSpeechFakes() {
  const child = spawn(process.execPath, [path.join(here, '..', 'services', 'speech_fakes.mjs')], {
    stdio: ['ignore', 'pipe', 'inherit'],
    // Killed outright below, so its files go in a folder this test removes.
    env: { ...process.env, VL_SPEECH_FAKES_DIR: tempDir('velmora-e2e-speech-fakes-') },
  });
  process.on('exit', () => child.kill('SIGKILL'));
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.stdout.once('data', (d) =>
      resolve({ child, base: `http://127.0.0.1:${String(d).trim()}` }),
    );
  });
}

async function fakeRequests(base) {
  const r = await fetch(`${base}/_requests`);
  return r.json();
}

async function waitFor(what, fn, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    check(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

runTest('assistant voice', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const seen = [];
  const model = await startFakeModel(seen);
  const fakes = await startSpeechFakes();
  const dataDir = tempDir('velmora-e2e-assistant-voice-');
  const adminPw = addUser(t.binary, dataDir, 'alice', 'admin', 'devops');
  const panel = await startPanel(t.binary, dataDir, {
    VL_ASSISTANT_BASE_URL: `http://127.0.0.1:${model.address().port}`,
  });
  t.panels.push(panel);
  const browser = await launchBrowser();
  try {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
    ctx.setDefaultTimeout(30_000);
    // The browser's voices, recorded: each utterance ends a moment after it starts.
    await ctx.addInitScript(() => {
      window.__spoken = [];
      window.__cancelled = 0;
      window.__utteranceMs = 50;
      let current = null;
      const finish = (u) => {
        if (current !== u) return;
        current = null;
        if (u.onend) u.onend(new Event('end'));
      };
      const synth = {
        get speaking() {
          return current !== null;
        },
        getVoices: () => [],
        speak(u) {
          window.__spoken.push({ text: u.text, lang: u.lang });
          current = u;
          setTimeout(() => finish(u), window.__utteranceMs);
        },
        cancel() {
          window.__cancelled++;
          if (current) finish(current);
        },
        pause() {},
        resume() {},
        addEventListener() {},
      };
      Object.defineProperty(window, 'speechSynthesis', { value: synth, configurable: true });
      // Speech recognition, driven by the test: __hear(text) is what the operator said.
      window.SpeechRecognition = class {
        start() {
          window.__recognition = this;
          window.__listening = { lang: this.lang, continuous: this.continuous };
        }
        stop() {
          window.__listening = null;
          setTimeout(() => this.onend && this.onend(), 0);
        }
      };
      window.__hear = (text) => {
        const r = window.__recognition;
        if (r.onspeechstart) r.onspeechstart();
        const result = [{ transcript: text }];
        result.isFinal = true;
        r.onresult({ resultIndex: 0, results: [result] });
      };
    });
    const page = await ctx.newPage();
    const problems = [];
    // The speech route answers 502 once the Piper server is gone.
    // The speech route answers 502 once the Piper server is gone, and 409 once the settings
    // leave speaking to the browser.
    watchProblems(page, problems, [
      { path: '/api/assistant/tts', status: 502 },
      { path: '/api/assistant/tts', status: 409 },
    ]);
    // What the page posts, by path.
    const posted = [];
    page.on('request', (req) => {
      if (req.method() === 'POST')
        posted.push({ path: new URL(req.url()).pathname, body: req.postData() });
    });
    const postsTo = (p) => posted.filter((r) => r.path === p).map((r) => r.body);
    const ttsPosts = () => postsTo('/api/assistant/tts');
    const shoot = (name) =>
      page.screenshot({ path: path.join(shots, `assistant-voice-${name}.png`), fullPage: true });
    await page.goto(`${panel.base}/assistant`, { waitUntil: 'load' });
    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill(adminPw);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Assistant' }).waitFor();

    // Settings: a key typed but not saved lists the models; Piper lists its voices.
    await page.getByRole('tab', { name: 'Settings' }).click();
    const settings = page.getByTestId('assistant-settings');
    await settings.getByLabel('Assistant enabled').check();
    await settings.getByTestId('assistant-api-key').fill(kKey);
    const models = settings.getByTestId('assistant-model-list');
    await models.locator('option[value="claude-voice-2"]').waitFor({ state: 'attached' });
    check(
      (await models.locator('option[value="claude-voice-2"]').textContent()).includes(
        'Claude Voice Two',
      ),
      'the model list does not show the display name',
    );
    await models.selectOption('claude-voice-2');
    check(
      (await settings.getByTestId('assistant-model-text').inputValue()) === 'claude-voice-2',
      'picking a model did not fill in its name',
    );
    await settings.getByLabel('Voice enabled').check();
    await settings.getByLabel('Speech', { exact: true }).selectOption('piper');
    await settings.getByLabel('Speech service address').fill(`${fakes.base}/piper`);
    const voices = settings.getByTestId('assistant-tts-voice-list');
    await voices
      .locator('option', { hasText: 'en_US-lessac-medium' })
      .waitFor({ state: 'attached' });
    const offered = await voices.locator('option').evaluateAll((os) => os.map((o) => o.value));
    check(
      offered.join(',') === ',de_DE-thorsten-low,en_GB-alan-medium,en_US-lessac-medium',
      `the voices offered: ${offered.join(',')}`,
    );
    await voices.selectOption('en_US-lessac-medium');
    // A name the server does not list can still be typed.
    await settings.getByTestId('assistant-tts-model-text').fill('my-own-model');
    await shoot('settings-lists');
    await settings.getByRole('button', { name: 'Save settings' }).click();
    await settings.getByText('A key is saved; leave blank to keep it.').waitFor();
    const saved = await page.evaluate(async () => (await fetch('/api/assistant/config')).json());
    check(saved.model === 'claude-voice-2', `saved model ${saved.model}`);
    check(saved.voice.ttsVoice === 'en_US-lessac-medium', `saved voice ${saved.voice.ttsVoice}`);
    check(saved.voice.ttsModel === 'my-own-model', `saved speech model ${saved.voice.ttsModel}`);
    const listed = seen.filter((s) => s.method === 'GET');
    check(
      listed.length > 0 && listed.every((s) => s.headers['x-api-key'] === kKey),
      'the model list was not asked with the typed key',
    );

    // Voice on: the answer is read by the Piper server, one piece per request.
    await page.getByRole('tab', { name: 'Chat' }).click();
    const source = page.getByTestId('assistant-voice-source');
    await source.filter({ hasText: 'panel’s speech service' }).waitFor();
    await page.getByLabel('Read answers aloud').check();
    await page.getByTestId('assistant-input').fill('How are the hosts?');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await page.getByTestId('assistant-answer').filter({ hasText: 'Sentence 14' }).waitFor();
    const piperPosts = async () =>
      (await fakeRequests(fakes.base)).filter((r) => r.method === 'POST' && r.url === '/piper');
    const asked = await waitFor('two pieces asked of Piper', async () => {
      const posts = await piperPosts();
      return posts.length >= 2 ? posts : null;
    });
    await shoot('reading');
    // The server goes away in the middle of the answer.
    fakes.child.kill('SIGKILL');
    const spoken = await waitFor('the browser voice to finish the answer', async () => {
      const s = await page.evaluate(() => window.__spoken);
      return s.length && s[s.length - 1].text.endsWith('The details are on screen.') ? s : null;
    });
    await shoot('browser-voice');

    const chat = JSON.parse(postsTo('/api/assistant/chat/stream')[0] || '{}');
    check(chat.voice === true && chat.lang === 'en-GB', 'the turn was not asked as spoken');
    const pieces = asked.map((r) => JSON.parse(r.body));
    check(
      pieces.every((p) => p.voice === 'en_US-lessac-medium'),
      'Piper was not asked for the chosen voice',
    );
    const texts = pieces.map((p) => p.text);
    check(texts[0].startsWith('Sentence 1 says'), `the first piece: ${texts[0]}`);
    check(
      texts.every((p) => p.length <= 220 && p.length > 100),
      `pieces of the wrong size: ${texts.map((p) => p.length).join(', ')}`,
    );
    // Nothing is left out and nothing the server read is read again: Piper was asked for the
    // first pieces, the browser read the rest (the piece under way when the server went away
    // may be in both).
    const expected = speechPieces(SpeechText(kAnswer, kSpokenLimit, 'en-GB'), kPieceSize);
    check(expected.length >= 3, `only ${expected.length} pieces`);
    check(
      texts.every((p, i) => p === expected[i]),
      `Piper was asked for other pieces:\n${texts.join('\n')}`,
    );
    const browserRead = spoken.map((s) => s.text);
    const from = expected.length - browserRead.length;
    check(
      from >= texts.length - 1 &&
        from <= texts.length &&
        browserRead.every((p, i) => p === expected[from + i]),
      `the browser read:\n${browserRead.join('\n')}`,
    );
    check(
      spoken.every((s) => s.lang === 'en-GB'),
      'the browser spoke another language',
    );

    // The settings now leave speaking to the browser (OpenAI without a key): the next answer's
    // first piece is refused with 409, and the server is asked nothing more during this visit.
    const now = await page.evaluate(async () => (await fetch('/api/assistant/config')).json());
    const switched = await page.evaluate(
      async (body) => {
        const r = await fetch('/api/assistant/config', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
        });
        return r.status;
      },
      { ...now, apiKey: '', voice: { ...now.voice, tts: 'openai', ttsUrl: '', ttsKey: '' } },
    );
    check(switched === 200, `saving the settings answered ${switched}`);
    const before = ttsPosts().length;
    const ask = async (question, turns) => {
      await page.evaluate(() => {
        window.__spoken = [];
      });
      await page.getByTestId('assistant-input').fill(question);
      await page.getByRole('button', { name: 'Send', exact: true }).click();
      await page
        .getByTestId('assistant-answer')
        .nth(turns - 1)
        .filter({ hasText: 'Sentence 14' })
        .waitFor();
      await waitFor('the browser voice to read the answer', async () => {
        const s = await page.evaluate(() => window.__spoken);
        return s.length === expected.length ? s : null;
      });
    };
    await ask('And now?', 2);
    check(
      ttsPosts().length === before + 1,
      `the server was asked ${ttsPosts().length - before} times after the switch`,
    );
    await ask('Once more?', 3);
    check(ttsPosts().length === before + 1, 'the server was asked again after a 409');
    await shoot('after-409');

    // Questions by voice: with the wake phrase on, only what follows it is asked.
    const cfg = await page.evaluate(async () => (await fetch('/api/assistant/config')).json());
    const saved2 = await page.evaluate(
      async (body) => {
        const r = await fetch('/api/assistant/config', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
        });
        return r.status;
      },
      {
        ...cfg,
        apiKey: '',
        voice: { ...cfg.voice, ttsKey: '', wakeWord: true, wakePhrase: 'Hey  Vivado' },
      },
    );
    check(saved2 === 200, `saving the wake phrase answered ${saved2}`);
    await page.reload({ waitUntil: 'load' });
    await page.getByRole('button', { name: 'Listen for “Hey Vivado”' }).click();
    const listening = await page.evaluate(() => window.__listening);
    check(
      listening && listening.lang === 'en-GB' && listening.continuous,
      'not listening for the phrase',
    );
    const sentBefore = postsTo('/api/assistant/chat/stream').length;
    // Each browser utterance now lasts until it is cancelled (for the barge-in below).
    await page.evaluate(() => {
      window.__spoken = [];
      window.__cancelled = 0;
      window.__utteranceMs = 60_000;
    });
    await page.evaluate(() => window.__hear('how are the hosts'));
    await page.evaluate(() => window.__hear('Hey Vivado, how is the database?'));
    await page
      .getByTestId('assistant-question')
      .filter({ hasText: 'how is the database?' })
      .waitFor();
    const voiced = postsTo('/api/assistant/chat/stream')
      .slice(sentBefore)
      .map((b) => JSON.parse(b));
    check(voiced.length === 1, `${voiced.length} questions were sent by voice`);
    check(
      voiced[0].message === 'how is the database?' &&
        voiced[0].voice === true &&
        voiced[0].lang === 'en-GB',
      `the spoken question was sent as ${JSON.stringify(voiced[0])}`,
    );
    await shoot('listening');

    // Barge-in: talking while an answer is read stops it; nothing more of it is read.
    await page.getByTestId('assistant-answer').nth(0).filter({ hasText: 'Sentence 14' }).waitFor();
    await waitFor('the answer to be read', async () =>
      page.evaluate(() => window.__spoken.length === 1),
    );
    await page.evaluate(() => {
      window.__cancelled = 0;
      window.__hear('no wait');
    });
    await waitFor('the reading to stop', async () =>
      page.evaluate(() => window.__cancelled > 0 && !window.speechSynthesis.speaking),
    );
    // Had the reading gone on, the next piece would start at once.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    check(
      (await page.evaluate(() => window.__spoken.length)) === 1,
      'the answer was read on after the operator spoke',
    );
    check(
      postsTo('/api/assistant/chat/stream').length === sentBefore + 1,
      'words without the wake phrase were sent',
    );
    check(problems.length === 0, `problems on the assistant page:\n${problems.join('\n')}`);
  } finally {
    model.close();
    fakes.child.kill('SIGKILL');
  }
});
