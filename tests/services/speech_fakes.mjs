// Loopback fakes of the services the assistant lists models from and has answers read by:
//   /anthropic/v1/models             the hosted model list, three pages whose last repeats its
//                                    last_id; /anthropic-endless/v1/models never stops paging
//   /openai/v1/models, /audio/speech an OpenAI-compatible service (Bearer key, MP3 answers);
//                                    /openai-notts has no speech models, /openai-json answers
//                                    speech with JSON, /openai-untyped with MP3 of no stated type
//   /kokoro/v1/models (404), /kokoro/v1/audio/voices, /kokoro/v1/audio/speech (WAV);
//                                    /kokoro-bare lists nothing, /kokoro-broken fails its list
//   POST /piper, GET /piper/voices   a Piper server (WAV); /piper-bare has no voice list
// Speech is real audio: WAV spoken by espeak-ng, MP3 from tests/fixtures/speech.mp3.
// GET /_requests gives every request seen (method, url, headers, body); POST /_reset clears it.
//
//   node speech_fakes.mjs [KEY]   -> prints "PORT" once it listens on 127.0.0.1
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const kKey = process.argv[2] || 'sk-fake-speech-key-0123456789';
const kMP3 = readFileSync(path.join(here, '..', 'fixtures', 'speech.mp3'));
// VL_SPEECH_FAKES_DIR: a folder of the caller's, for a caller that may kill the fakes outright
// (then no exit handler runs); otherwise a folder of their own, removed when they end.
const kWork =
  process.env.VL_SPEECH_FAKES_DIR || mkdtempSync(path.join(os.tmpdir(), 'vl-speech-fakes-'));
if (!process.env.VL_SPEECH_FAKES_DIR) {
  process.on('exit', () => rmSync(kWork, { recursive: true, force: true }));
}
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));

const requests = [];

// The text spoken by espeak-ng, fast, as a WAV file.
function speak(text) {
  const file = path.join(kWork, 'speech.wav');
  execFileSync('espeak-ng', ['-s', '320', '-w', file, '--', String(text || 'nothing')]);
  return readFileSync(file);
}

function send(res, status, type, body) {
  const headers = type ? { 'Content-Type': type } : {};
  res.writeHead(status, headers);
  res.end(body);
}
const json = (res, status, value) => send(res, status, 'application/json', JSON.stringify(value));

function bearerOK(req, res) {
  if (req.headers.authorization === `Bearer ${kKey}`) return true;
  const given = (req.headers.authorization || '').replace(/^Bearer /, '');
  json(res, 401, {
    error: { message: `Incorrect API key provided: ${given}.`, type: 'invalid_request_error' },
  });
  return false;
}

const anthropicPages = {
  '': { data: [{ id: 'claude-a', display_name: 'Claude A' }], has_more: true, last_id: 'claude-a' },
  'claude-a': {
    data: [{ id: 'claude-b', display_name: 'Claude B' }],
    has_more: true,
    last_id: 'claude-b',
  },
  // Says there is more, but names the same page again.
  'claude-b': {
    data: [{ id: 'claude-c', display_name: 'claude-c' }],
    has_more: true,
    last_id: 'claude-b',
  },
};

function anthropic(req, res, url, endless) {
  if (req.headers['x-api-key'] !== kKey) {
    json(res, 401, {
      type: 'error',
      error: {
        type: 'authentication_error',
        message: `invalid x-api-key ${req.headers['x-api-key'] || ''}`,
      },
    });
    return;
  }
  const after = url.searchParams.get('after_id') || '';
  if (endless) {
    const n = Number(after.replace('m', '') || 0) + 1;
    json(res, 200, { data: [{ id: `m${n}` }], has_more: true, last_id: `m${n}` });
    return;
  }
  const page = anthropicPages[after];
  if (!page) json(res, 400, { error: { message: `no page after ${after}` } });
  else json(res, 200, page);
}

function openai(req, res, rest, variant) {
  if (req.method === 'GET' && rest === '/v1/models') {
    if (!bearerOK(req, res)) return;
    const ids =
      variant === '-notts'
        ? ['o3', 'gpt-4o']
        : ['gpt-4o', 'tts-1-hd', 'whisper-1', 'gpt-4o-mini-TTS'];
    json(res, 200, { object: 'list', data: ids.map((id) => ({ id, object: 'model' })) });
    return;
  }
  if (req.method === 'POST' && rest === '/v1/audio/speech') {
    if (!bearerOK(req, res)) return;
    if (variant === '-json') json(res, 200, { ok: true });
    else send(res, 200, variant === '-untyped' ? '' : 'audio/mpeg', kMP3);
    return;
  }
  json(res, 404, { error: { message: `no route ${req.method} ${rest}` } });
}

function kokoro(req, res, rest, body, variant) {
  if (variant === '-broken' && rest === '/v1/models') {
    send(res, 500, 'text/plain', 'kokoro fell over\nwhile listing');
    return;
  }
  if (req.method === 'GET' && rest === '/v1/models') {
    json(res, 404, { detail: 'Not Found' });
    return;
  }
  if (req.method === 'GET' && rest === '/v1/audio/voices') {
    if (variant === '-bare') json(res, 405, { detail: 'Method Not Allowed' });
    else json(res, 200, { voices: ['bm_george', 'af_heart', 'am_adam'] });
    return;
  }
  if (req.method === 'POST' && rest === '/v1/audio/speech') {
    send(res, 200, 'audio/wav', speak(JSON.parse(body).input));
    return;
  }
  json(res, 404, { detail: 'Not Found' });
}

function piper(req, res, rest, body, variant) {
  if (req.method === 'GET' && rest === '/voices') {
    if (variant === '-bare') send(res, 404, 'text/plain', 'Not Found');
    else {
      json(res, 200, {
        'en_US-lessac-medium': { language: 'en_US' },
        'de_DE-thorsten-low': { language: 'de_DE' },
        'en_GB-alan-medium': { language: 'en_GB' },
      });
    }
    return;
  }
  if (req.method === 'POST' && rest === '') {
    send(res, 200, 'audio/wav', speak(JSON.parse(body).text));
    return;
  }
  send(res, 405, 'text/plain', 'Method Not Allowed');
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://fake');
    if (url.pathname === '/_requests') {
      json(res, 200, requests);
      return;
    }
    if (url.pathname === '/_reset') {
      requests.length = 0;
      json(res, 200, {});
      return;
    }
    requests.push({ method: req.method, url: req.url, headers: req.headers, body });
    const m = url.pathname.match(/^\/(anthropic|openai|kokoro|piper)(-[a-z]+)?(\/.*)?$/);
    if (!m) {
      send(res, 404, 'text/plain', 'no such fake');
      return;
    }
    const [, service, variant = '', rest = ''] = m;
    try {
      if (service === 'anthropic') anthropic(req, res, url, variant === '-endless');
      else if (service === 'openai') openai(req, res, rest, variant);
      else if (service === 'kokoro') kokoro(req, res, rest, body, variant);
      else piper(req, res, rest, body, variant);
    } catch (err) {
      send(res, 500, 'text/plain', String(err && err.message));
    }
  });
});
server.listen(0, '127.0.0.1', () => console.log(String(server.address().port)));
