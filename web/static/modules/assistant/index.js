// The operations assistant: a chat whose answers stream in as they are written, with the tool
// calls shown as steps and page buttons under the panel's link rules; documents and images may
// be attached. Administrators set the assistant up on the Settings tab; what the page offers
// follows the features answer.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { api, ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { lastEnv } from '/static/shell/envs.js';
import { confirmLeave, navigate, useLeaveGuard } from '/static/shell/router.js';
import { useSession } from '/static/shell/session.js';
import { useStylesheet } from '/static/shell/style.js';
import {
  Badge,
  Button,
  Check,
  Confirm,
  Dialog,
  Empty,
  Field,
  Loading,
  Page,
  Tabs,
  useAction,
  useAsync,
} from '/static/shell/ui.js';
import { panelPath, renderMarkdown } from '/static/modules/assistant/markdown.js';
import { ListingNote, PickList, useModelList } from '/static/modules/assistant/picklists.js';
import { postEvents } from '/static/modules/assistant/stream.js';
import {
  createSpeaker,
  recognitionOffered,
  serverSpeechOff,
  startListening,
} from '/static/modules/assistant/voice.js';

// The chat route takes at most 24 MiB in all, attachments included.
export const kMaxBody = 24 * 1024 * 1024;
const kImageTypes = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];

function newSessionId() {
  if (window.crypto && crypto.randomUUID) return crypto.randomUUID();
  return `chat-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

function readFile(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onerror = () => reject(new Error(`${file.name} could not be read`));
    if (kImageTypes.includes(file.type)) {
      r.onload = () => {
        const url = String(r.result);
        resolve({
          kind: 'image',
          name: file.name,
          mediaType: file.type,
          data: url.slice(url.indexOf(',') + 1),
        });
      };
      r.readAsDataURL(file);
    } else {
      r.onload = () => resolve({ kind: 'document', name: file.name, text: String(r.result) });
      r.readAsText(file);
    }
  });
}

function StepChip({ step }) {
  const tone = step.failed ? 'danger' : step.proposed ? 'warn' : step.done ? 'ok' : 'neutral';
  return html`<span data-testid="assistant-step" data-tool=${step.tool}>
    <${Badge} tone=${tone} title=${step.args || ''}>${step.tool}${step.args ? ` ${step.args}` : ''}${step.done ? '' : ' …'}<//>
  </span>`;
}

// The page's note of what became of a proposal, as the saved chat keeps it.
export function outcomeText(decision, summary, failed, output) {
  if (decision === 'dismiss') return `Dismissed: ${summary}. It was not run.`;
  let text = failed
    ? `Confirmed, but it was refused or failed: ${summary}.`
    : `Confirmed: ${summary}.`;
  const shown = (output || '').trim();
  if (shown) text += `\n\`\`\`\n${output.replaceAll('```', "'''")}\n\`\`\``;
  return text;
}

// A state-changing call the model proposed: it runs only when the operator confirms it here.
function ProposalCard({ proposal, session, onAnswered }) {
  const [asking, setAsking] = useState(false);
  const [outcome, setOutcome] = useState(null);
  const answer = async (decision) => {
    const r = await postJSON('/api/assistant/confirm', {
      sessionId: session,
      id: proposal.id,
      decision,
    });
    const text = outcomeText(decision, proposal.summary, r.failed, r.output);
    setOutcome({ text, failed: !!r.failed });
    onAnswered(text);
  };
  const dismiss = useAction(() => answer('dismiss'));
  const open = (link) => navigate(panelPath(link));
  return html`<div class="vl-card vl-assistant-proposal" data-testid="assistant-proposal" data-tool=${proposal.tool}>
    <p><strong>${proposal.summary}</strong></p>
    <pre class="vl-assistant-code" data-testid="assistant-proposal-args">${JSON.stringify(proposal.args, null, 2)}</pre>
    ${
      outcome
        ? html`<div data-testid="assistant-outcome" class=${outcome.failed ? 'vl-error' : ''}>${renderMarkdown(outcome.text, open)}</div>`
        : html`<div class="vl-toolbar">
          <${Button} kind="primary" onClick=${() => setAsking(true)}>Confirm<//>
          <${Button} busy=${dismiss.busy} onClick=${() => dismiss.run()}>Dismiss<//>
        </div>`
    }
    <${ErrorNote} error=${dismiss.error} />
    ${
      asking
        ? html`<${Confirm} title="Run this action?" confirmLabel="Run it" cancelFirst=${true}
          onConfirm=${() => answer('confirm')} onClose=${() => setAsking(false)}>
          <p>${proposal.summary}</p>
          <p class="vl-muted">It runs as you, with your permissions, exactly as shown.</p>
        <//>`
        : null
    }
  </div>`;
}

function Turn({ turn, session }) {
  const open = (link) => navigate(panelPath(link));
  return html`<div class="vl-assistant-turn">
    ${
      turn.question || turn.attached.length
        ? html`<div class="vl-assistant-user" data-testid="assistant-question">
      <p>${turn.question}</p>
      ${turn.attached.length ? html`<p class="vl-muted">Attached: ${turn.attached.join(', ')}</p>` : null}
    </div>`
        : null
    }
    ${
      turn.steps.length
        ? html`<div class="vl-assistant-steps" aria-label="Tool calls">${turn.steps.map((s, i) => html`<${StepChip} key=${i} step=${s} />`)}</div>`
        : null
    }
    <div class="vl-assistant-answer" data-testid="assistant-answer" aria-live="polite">
      ${renderMarkdown(turn.answer, open)}
      ${turn.busy && !turn.answer ? html`<${Loading} label="Thinking…" />` : null}
      ${turn.error ? html`<p class="vl-error" role="alert">${turn.error}</p>` : null}
      ${turn.truncated ? html`<p class="vl-muted">The answer was cut short: the turn reached its limit.</p>` : null}
    </div>
    ${(turn.pending || []).map(
      (p) =>
        html`<${ProposalCard} key=${p.id} proposal=${p} session=${session} onAnswered=${() => {}} />`,
    )}
  </div>`;
}

// The saved transcript as the page's turns: each operator entry opens a turn, and replies,
// errors and outcome notes join the turn before them.
export function turnsFromView(view) {
  const turns = [];
  for (const e of view || []) {
    if (e.role === 'user' || turns.length === 0) {
      turns.push({
        question: e.role === 'user' ? e.text : '',
        attached: e.role === 'user' ? (e.files || []).map((f) => f.name) : [],
        steps: [],
        answer: '',
        busy: false,
        error: '',
      });
      if (e.role === 'user') continue;
    }
    const t = turns[turns.length - 1];
    if (e.role === 'error') t.error = e.text;
    else {
      t.answer = t.answer ? `${t.answer}\n\n${e.text}` : e.text;
      t.steps = [...t.steps, ...(e.steps || []).map((s) => ({ ...s, done: true }))];
      t.truncated = !!e.truncated;
    }
  }
  return turns;
}

// The operator's saved conversations: open one to continue it, rename or delete it.
function SavedChats({ current, version, onOpen, onDeleted }) {
  const list = useAsync(() => getJSON('/api/assistant/chats'), [version]);
  const [renaming, setRenaming] = useState(null);
  const [title, setTitle] = useState('');
  const [deleting, setDeleting] = useState(null);
  const rename = useAction(async () => {
    await api(`/api/assistant/chats/${encodeURIComponent(renaming.id)}`, {
      method: 'PATCH',
      body: { title },
    });
    setRenaming(null);
    list.reload();
  });
  const chats = (list.data && list.data.chats) || [];
  return html`<aside class="vl-card vl-assistant-saved" data-testid="assistant-saved" aria-label="Saved chats">
    <h2>Saved chats</h2>
    <${ErrorNote} error=${list.error} />
    ${list.data && chats.length === 0 ? html`<p class="vl-muted">No saved chats yet.</p>` : null}
    <ul>
      ${chats.map(
        (
          c,
        ) => html`<li key=${c.id} data-testid="assistant-saved-chat" aria-current=${c.id === current ? 'true' : undefined}>
          <button type="button" class="vl-assistant-open" onClick=${() => onOpen(c.id)}>${c.title}</button>
          ${c.preview ? html`<div class="vl-muted">${c.preview}</div>` : null}
          <div class="vl-toolbar">
            <${Button} onClick=${() => {
              setTitle(c.title);
              setRenaming(c);
            }}>Rename<//>
            <${Button} kind="danger" onClick=${() => setDeleting(c)}>Delete<//>
          </div>
        </li>`,
      )}
    </ul>
    ${
      renaming
        ? html`<${Dialog} title="Rename chat" onClose=${() => setRenaming(null)} busy=${rename.busy}
          footer=${html`<${Button} onClick=${() => setRenaming(null)}>Cancel<//>
            <${Button} kind="primary" busy=${rename.busy} onClick=${() => rename.run()}>Save<//>`}>
          <${Field} label="Title"><input value=${title} data-autofocus onInput=${(e) => setTitle(e.currentTarget.value)} /><//>
          <${ErrorNote} error=${rename.error} />
        <//>`
        : null
    }
    ${
      deleting
        ? html`<${Confirm} title="Delete chat?" confirmLabel="Delete" danger=${true}
          onConfirm=${async () => {
            await api(`/api/assistant/chats/${encodeURIComponent(deleting.id)}`, {
              method: 'DELETE',
            });
            onDeleted(deleting.id);
            list.reload();
          }} onClose=${() => setDeleting(null)}>
          <p>${deleting.title} is deleted for good.</p>
        <//>`
        : null
    }
  </aside>`;
}

// The chat. The widget shows it compact (no saved-chat list) and hands it questions with
// documents (`incoming`, a new `seq` each time), sent as they came.
export function Chat({ features, compact = false, incoming = null, section = 'assistant' }) {
  const [session, setSession] = useState(newSessionId);
  const [turns, setTurns] = useState([]);
  const [message, setMessage] = useState('');
  const [files, setFiles] = useState([]);
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const fileInput = useRef(null);
  const [saved, setSaved] = useState(0);
  useLeaveGuard(message.trim() !== '' || files.length > 0);
  const voice = features.voice || {};
  const [readAloud, setReadAloud] = useState(false);
  const [lang, setLang] = useState(voice.lang || 'en-GB');
  const [bargeIn, setBargeIn] = useState(voice.bargeIn !== false);
  const [listening, setListening] = useState(false);
  const [voiceNote, setVoiceNote] = useState('');
  const speaker = useRef(null);
  const stopListening = useRef(null);
  const sendRef = useRef(null);
  // Read when the operator starts talking, so a switch flipped while listening counts.
  const bargeInRef = useRef(bargeIn);
  bargeInRef.current = bargeIn;
  if (!speaker.current && voice.enabled) speaker.current = createSpeaker(voice);
  useEffect(
    () => () => {
      if (speaker.current) speaker.current.stop();
      if (stopListening.current) stopListening.current();
    },
    [],
  );

  const opening = useAction(async (id) => {
    const chat = await getJSON(`/api/assistant/chats/${encodeURIComponent(id)}`);
    setSession(chat.id);
    setTurns(turnsFromView(chat.view));
  });
  const openChat = (id) => opening.run(id);

  const update = (i, patch) =>
    setTurns((ts) => ts.map((t, j) => (j === i ? { ...t, ...patch(t) } : t)));

  const send = async (spoken, handed) => {
    setNote('');
    const text = handed ? handed.question : (typeof spoken === 'string' ? spoken : message).trim();
    const aloud = voice.enabled && !handed && (readAloud || typeof spoken === 'string');
    const sending = handed
      ? handed.docs.map((d) => ({ kind: 'document', name: d.name, text: d.text }))
      : files;
    if (!text && sending.length === 0) return;
    const body = {
      sessionId: session,
      message: text,
      attachments: sending
        .filter((f) => f.kind === 'document')
        .map(({ name, text: t }) => ({ name, text: t })),
      images: sending
        .filter((f) => f.kind === 'image')
        .map(({ name, mediaType, data }) => ({ name, mediaType, data })),
      view: { section, envId: lastEnv() || '' },
      voice: aloud,
      lang: aloud ? lang : '',
    };
    const size = new Blob([JSON.stringify(body)]).size;
    if (size > kMaxBody) {
      setNote('The message and its attachments are over 24 MB together; attach less.');
      return;
    }
    const index = turns.length;
    setTurns((ts) => [
      ...ts,
      {
        question: text,
        attached: sending.map((f) => f.name),
        steps: [],
        answer: '',
        busy: true,
        error: '',
      },
    ]);
    setBusy(true);
    const sent = { message, files };
    // A spoken or handed question leaves what is typed in the box alone.
    if (typeof spoken !== 'string' && !handed) setMessage('');
    if (!handed) setFiles([]);
    try {
      await postEvents('/api/assistant/chat/stream', body, (name, data) => {
        if (name === 'delta') update(index, (t) => ({ answer: t.answer + (data.text || '') }));
        if (name === 'step') {
          update(index, (t) => {
            const steps = [...t.steps];
            const open = steps.findIndex((s) => s.tool === data.tool && !s.done);
            if (data.done && open >= 0) steps[open] = data;
            else steps.push(data);
            return { steps };
          });
        }
        if (name === 'done') {
          update(index, () => ({
            answer: data.reply,
            truncated: data.truncated,
            pending: data.pending || [],
            busy: false,
          }));
          if (aloud && speaker.current) speaker.current.say(data.reply || '', lang);
        }
        if (name === 'error') update(index, () => ({ error: data.error, busy: false }));
      });
      update(index, () => ({ busy: false }));
      setSaved((v) => v + 1);
    } catch (err) {
      // Nothing the operator typed is lost: the question goes back into the box.
      if (!handed) {
        setMessage(sent.message);
        setFiles(sent.files);
      }
      update(index, () => ({ error: err.message, busy: false }));
    } finally {
      setBusy(false);
    }
  };

  sendRef.current = send;
  useEffect(() => {
    if (incoming) send(null, incoming);
  }, [incoming && incoming.seq]);
  const listen = () => {
    if (stopListening.current) {
      stopListening.current();
      stopListening.current = null;
      setListening(false);
      return;
    }
    setVoiceNote('');
    try {
      stopListening.current = startListening({
        lang,
        wakePhrase: voice.wakeWord ? voice.wakePhrase : '',
        onSpeech: () => {
          if (bargeInRef.current && speaker.current && speaker.current.speaking)
            speaker.current.stop();
        },
        onQuestion: (q) => sendRef.current(q),
        onError: (err) => setVoiceNote(`Listening stopped: ${err}.`),
        onEnd: () => {
          stopListening.current = null;
          setListening(false);
        },
      });
      setListening(true);
    } catch (err) {
      setVoiceNote(`Listening is not possible here: ${err.message}.`);
    }
  };

  const attach = async (e) => {
    const chosen = Array.from(e.currentTarget.files || []);
    e.currentTarget.value = '';
    try {
      const read = await Promise.all(chosen.map(readFile));
      setFiles((fs) => [...fs, ...read]);
    } catch (err) {
      setNote(err.message);
    }
  };

  return html`<div class=${compact ? 'vl-assistant-compact' : 'vl-assistant-layout'}><div class="vl-assistant-chat">
    ${
      features.tools.length === 0
        ? html`<p class="vl-muted">This assistant has no tools here: it answers from the conversation only.</p>`
        : html`<p class="vl-muted">Its tools read the panel as you, with your permissions${features.canMutate ? '' : '; it cannot change anything'}.</p>`
    }
    ${
      voice.enabled
        ? html`<div class="vl-toolbar vl-assistant-voice" data-testid="assistant-voice">
        <${Check} label="Read answers aloud" checked=${readAloud} onChange=${(v) => {
          setReadAloud(v);
          if (!v && speaker.current) speaker.current.stop();
        }} />
        ${
          (voice.langs || []).length > 1
            ? html`<label>Language <select value=${lang} onChange=${(e) => setLang(e.currentTarget.value)}>
            ${voice.langs.map((l) => html`<option key=${l} value=${l}>${l}</option>`)}
          </select></label>`
            : null
        }
        ${
          recognitionOffered()
            ? html`<${Button} onClick=${listen} aria-pressed=${listening ? 'true' : 'false'}>${
                listening
                  ? 'Stop listening'
                  : voice.wakeWord
                    ? `Listen for “${voice.wakePhrase}”`
                    : 'Speak'
              }<//>
            <${Check} label="Speaking stops the answer being read" checked=${bargeIn} onChange=${setBargeIn} />`
            : null
        }
        <${Button} onClick=${() => speaker.current && speaker.current.stop()}>Stop reading<//>
        <span class="vl-muted" data-testid="assistant-voice-source">${
          voice.serverTts && !serverSpeechOff()
            ? 'Answers are read by the panel’s speech service.'
            : 'Answers are read by this browser’s voices.'
        }</span>
      </div>
      ${voiceNote ? html`<p class="vl-error" role="alert">${voiceNote}</p>` : null}`
        : null
    }
    <div class="vl-assistant-log" data-testid="assistant-log">
      ${turns.length === 0 ? html`<${Empty} title="Ask about your environments and services" />` : null}
      ${turns.map((t, i) => html`<${Turn} key=${i} turn=${t} session=${session} />`)}
    </div>
    <form class="vl-assistant-form" onSubmit=${(e) => {
      e.preventDefault();
      send();
    }}>
      <${Field} label="Message">
        <textarea rows="3" value=${message} data-testid="assistant-input"
          onInput=${(e) => setMessage(e.currentTarget.value)}
          onKeyDown=${(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}></textarea>
      <//>
      ${
        files.length
          ? html`<p class="vl-muted" data-testid="assistant-attachments">
            ${files.map(
              (
                f,
                i,
              ) => html`<span key=${i}>${f.name} <button type="button" class="vl-btn vl-btn-secondary"
              aria-label=${`Remove ${f.name}`} onClick=${() => setFiles((fs) => fs.filter((_, j) => j !== i))}>×</button> </span>`,
            )}
          </p>`
          : null
      }
      ${note ? html`<p class="vl-error" role="alert">${note}</p>` : null}
      <div class="vl-toolbar">
        <${Button} kind="primary" type="submit" busy=${busy}>Send<//>
        <${Button} disabled=${busy} onClick=${() => fileInput.current && fileInput.current.click()}>Attach…<//>
        <input ref=${fileInput} type="file" multiple hidden onChange=${attach} aria-label="Attach files" />
        <${Button} disabled=${busy || turns.length === 0} onClick=${() => {
          setTurns([]);
          setSession(newSessionId());
        }}>New chat<//>
      </div>
    </form>
    <${ErrorNote} error=${opening.error} />
  </div>
  ${
    compact
      ? null
      : html`<${SavedChats} current=${session} version=${saved} onOpen=${openChat} onDeleted=${(
          id,
        ) => {
          if (id === session) {
            setTurns([]);
            setSession(newSessionId());
          }
        }} />`
  }
  </div>`;
}

// The languages besides the main one, typed as a list; the text is kept as typed.
function LangsField({ main, langs, onChange }) {
  const [text, setText] = useState(() => (langs || []).filter((l) => l !== main).join(', '));
  return html`<${Field} label="Languages offered" hint="Language tags besides the spoken one, separated by commas (at most 8 in all).">
    <input value=${text} onInput=${(e) => {
      setText(e.currentTarget.value);
      onChange(
        e.currentTarget.value
          .split(',')
          .map((l) => l.trim())
          .filter(Boolean),
      );
    }} />
  <//>`;
}

function keyHint(shown) {
  if (shown === '[SAVED]') return 'A key is saved; leave blank to keep it.';
  if (shown) return `Read from ${shown}; leave blank to keep it.`;
  return 'An API key, or a reference: env:NAME, file:/path, vault:path#key.';
}

function Settings({ onSaved }) {
  const cfg = useAsync(() => getJSON('/api/assistant/config'), []);
  const [form, setForm] = useState(null);
  const [dirty, setDirty] = useState(false);
  const [savedNote, setSavedNote] = useState(false);
  useLeaveGuard(dirty);
  useEffect(() => {
    if (cfg.data && !form) {
      setForm({
        ...cfg.data,
        apiKey: '',
        clearApiKey: false,
        clearTtsKey: false,
        voice: { ...cfg.data.voice, ttsKey: '' },
      });
    }
  }, [cfg.data]);
  const save = useAction(async () => {
    const body = { ...form, voice: { ...form.voice } };
    await postJSON('/api/assistant/config', body);
    setDirty(false);
    setSavedNote(true);
    setForm(null);
    cfg.reload();
    onSaved();
  });
  // Asked each time the form is shown and whenever the service, its address or its key changes.
  const chatList = useModelList(
    form && {
      kind: 'chat',
      transport: form.transport,
      apiKey: form.apiKey,
      clearApiKey: form.clearApiKey,
    },
  );
  const speechList = useModelList(
    form && {
      kind: 'speech',
      tts: form.voice.tts || 'browser',
      ttsUrl: form.voice.ttsUrl || '',
      ttsKey: form.voice.ttsKey,
      clearTtsKey: form.clearTtsKey,
    },
  );
  if (cfg.error && !cfg.data) return html`<${ErrorNote} error=${cfg.error} />`;
  if (!form) return html`<${Loading} />`;
  const set = (patch) => {
    setForm((f) => ({ ...f, ...patch }));
    setDirty(true);
    setSavedNote(false);
  };
  const setVoice = (patch) => set({ voice: { ...form.voice, ...patch } });
  const num = (v) => (v === '' ? 0 : Number(v));
  const speechOptions = speechList.data || { models: [], voices: [] };
  return html`<form class="vl-card" data-testid="assistant-settings" onSubmit=${(e) => {
    e.preventDefault();
    save.run();
  }}>
    <${Check} label="Assistant enabled" checked=${form.enabled} onChange=${(v) => set({ enabled: v })} />
    <${Field} label="Transport">
      <select value=${form.transport} onChange=${(e) => set({ transport: e.currentTarget.value })}>
        <option value="anthropic">Hosted model (Anthropic)</option>
        <option value="cli">Command-line program</option>
      </select>
    <//>
    <${PickList} label="Model" testid="assistant-model" value=${form.model} onChange=${(v) => set({ model: v })}
      entries=${chatList.data ? chatList.data.models : []} listed=${chatList.data && chatList.data.modelsListed} busy=${chatList.busy} />
    <${ListingNote} listing=${chatList} testid="assistant-model-note" />
    <${Field} label="API key" hint=${keyHint(cfg.data.apiKey)}>
      <input type="password" autocomplete="off" value=${form.apiKey} data-testid="assistant-api-key"
        placeholder=${cfg.data.apiKey || ''} onInput=${(e) => set({ apiKey: e.currentTarget.value })} />
    <//>
    ${cfg.data.apiKey ? html`<${Check} label="Remove the saved API key" checked=${form.clearApiKey} onChange=${(v) => set({ clearApiKey: v })} />` : null}
    <${Field} label="Tool iterations per turn" hint="1 to 20">
      <input type="number" min="1" max="20" value=${form.maxIterations} onInput=${(e) => set({ maxIterations: num(e.currentTarget.value) })} />
    <//>
    <${Field} label="Time-out per turn (seconds)">
      <input type="number" min="1" value=${form.timeoutSeconds} onInput=${(e) => set({ timeoutSeconds: num(e.currentTarget.value) })} />
    <//>
    <${Field} label="Token budget per turn" hint="20000 to 5000000">
      <input type="number" min="20000" value=${form.maxTurnTokens} onInput=${(e) => set({ maxTurnTokens: num(e.currentTarget.value) })} />
    <//>
    <${Check} label="Offer reading files on this machine (read_file)" checked=${form.fileTools} onChange=${(v) => set({ fileTools: v })} />
    <${Check} label="Offer proposing shell commands (run_shell)" checked=${form.shellTools} onChange=${(v) => set({ shellTools: v })} />
    <${Field} label="Persona">
      <select value=${form.persona} onChange=${(e) => set({ persona: e.currentTarget.value })}>
        <option value="standard">Standard</option>
        <option value="vivado">Vivado</option>
      </select>
    <//>
    <fieldset>
      <legend>Voice</legend>
      <${Check} label="Voice enabled" checked=${form.voice.enabled} onChange=${(v) => setVoice({ enabled: v })} />
      <${Field} label="Spoken language"><input value=${form.voice.lang} onInput=${(e) => setVoice({ lang: e.currentTarget.value })} /><//>
      <${Field} label="Speech">
        <select value=${form.voice.tts} onChange=${(e) => setVoice({ tts: e.currentTarget.value })}>
          <option value="browser">The browser's voices</option>
          <option value="openai">OpenAI</option>
          <option value="kokoro">Kokoro</option>
          <option value="piper">Piper</option>
        </select>
      <//>
      <${Field} label="Speech service address"><input value=${form.voice.ttsUrl} onInput=${(e) => setVoice({ ttsUrl: e.currentTarget.value })} /><//>
      <${Field} label="Speech service key" hint=${keyHint(cfg.data.voice.ttsKey)}>
        <input type="password" autocomplete="off" value=${form.voice.ttsKey} placeholder=${cfg.data.voice.ttsKey || ''}
          onInput=${(e) => setVoice({ ttsKey: e.currentTarget.value })} />
      <//>
      ${cfg.data.voice.ttsKey ? html`<${Check} label="Remove the saved speech key" checked=${form.clearTtsKey} onChange=${(v) => set({ clearTtsKey: v })} />` : null}
      ${
        (form.voice.tts || 'browser') === 'browser'
          ? null
          : html`<${PickList} label="Speech model" testid="assistant-tts-model" value=${form.voice.ttsModel}
        onChange=${(v) => setVoice({ ttsModel: v })} entries=${speechOptions.models} listed=${speechOptions.modelsListed}
        busy=${speechList.busy} />
      <${PickList} label="Speech voice" testid="assistant-tts-voice" value=${form.voice.ttsVoice}
        onChange=${(v) => setVoice({ ttsVoice: v })} entries=${speechOptions.voices} listed=${speechOptions.voicesListed}
        busy=${speechList.busy} />`
      }
      <${ListingNote} listing=${speechList} testid="assistant-tts-note" />
      <${LangsField} main=${form.voice.lang} langs=${form.voice.langs} onChange=${(langs) => setVoice({ langs })} />
      <${Check} label="Listen for the wake phrase" checked=${form.voice.wakeWord} onChange=${(v) => setVoice({ wakeWord: v })} />
      <${Field} label="Wake phrase"><input value=${form.voice.wakePhrase || ''} onInput=${(e) => setVoice({ wakePhrase: e.currentTarget.value })} /><//>
      <${Check} label="Let the operator speak over an answer (barge-in)" checked=${form.voice.bargeIn !== false}
        onChange=${(v) => setVoice({ bargeIn: v })} />
      <${Field} label="Browser voice" hint="The name of a voice of the browser; empty for its own choice.">
        <input value=${form.voice.browserVoice || ''} onInput=${(e) => setVoice({ browserVoice: e.currentTarget.value })} />
      <//>
    </fieldset>
    <${ErrorNote} error=${save.error} />
    <div class="vl-toolbar"><${Button} kind="primary" type="submit" busy=${save.busy}>Save settings<//>
      ${savedNote && !save.busy ? html`<span class="vl-ok" role="status" data-testid="assistant-settings-saved">Settings saved.</span>` : null}</div>
  </form>`;
}

export default function AssistantPage() {
  useStylesheet('/static/modules/assistant/assistant.css');
  const session = useSession();
  const admin = session && session.role === 'admin';
  const features = useAsync(() => getJSON('/api/assistant/features'), []);
  const [tab, setTab] = useState('chat');
  const f = features.data;
  let body;
  if (!f) {
    body = features.error ? html`<${ErrorNote} error=${features.error} />` : html`<${Loading} />`;
  } else if (tab === 'settings' && admin) {
    body = html`<${Settings} onSaved=${() => features.reload()} />`;
  } else if (!f.permitted) {
    body = html`<${Empty} title="The assistant is not included in your persona" />`;
  } else if (!f.configured) {
    body = html`<${Empty} title="The assistant is not set up yet">
      ${admin ? 'Set it up on the Settings tab.' : 'An administrator can set it up.'}
    <//>`;
  } else {
    body = html`<${Chat} features=${f} />`;
  }
  const tabs = [{ id: 'chat', label: 'Chat' }];
  if (admin) tabs.push({ id: 'settings', label: 'Settings' });
  return html`<${Page} title="Assistant" wide>
    ${tabs.length > 1 ? html`<${Tabs} tabs=${tabs} value=${tab} onChange=${(t) => t !== tab && confirmLeave() && setTab(t)} label="Assistant" />` : null}
    ${body}
  <//>`;
}
