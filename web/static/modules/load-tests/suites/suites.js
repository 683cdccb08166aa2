// The built-in engine's side of the load-test page: start a saved suite with a changed load,
// watch it live (figures every 2 s, charts), stop it, read its result, and the past runs with
// their baselines, comparison, trend, exports and hand-off to the assistant. The run card also
// makes a suite from saved API-client requests and saves it at once ("Save suite"), or saves and
// runs it ("Import & run"). The Suites tab edits the saved suites as JSON, adds examples of each
// load shape and imports HAR recordings and saved requests. Lines go to the panel's console.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON, qs } from '/static/shell/api.js';
import { MetricChart } from '/static/shell/chart.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { useLeaveGuard } from '/static/shell/router.js';
import {
  Badge,
  Button,
  Empty,
  Field,
  Loading,
  useAction,
  useAsync,
  useConfirm,
} from '/static/shell/ui.js';
import { appendLine, refusalText } from '/static/shell/console.js';
import { useAssistantReady } from '/static/modules/assistant/ask.js';
import {
  ApiClientImport,
  fillRefs,
  suiteVarName,
} from '/static/modules/load-tests/suites/import.js';
import { kExamples } from '/static/modules/load-tests/suites/examples.js';
import { analyzeRun } from '/static/modules/load-tests/assistant.js';

const kReportFiles = '/api/jmeter/report-files/';
// The run card's environment choice per browser; "-" is the suite's own values.
const kEnvKey = 'vl.loadtest.env';

function rows(vars) {
  if (Array.isArray(vars)) return vars;
  return Object.entries(vars || {}).map(([key, value]) => ({ key, value }));
}

function envList(envs) {
  return (Array.isArray(envs) ? envs : [])
    .filter((e) => e && e.name)
    .map((e) => ({ name: e.name, variables: rows(e.variables) }));
}

// Every enabled variable of the environment over the globals, nested references resolved.
export function runVariables(env, globals) {
  const values = new Map();
  const put = (list) => {
    for (const v of rows(list)) {
      if (v.enabled === false) continue;
      const k = v.key || v.name;
      if (k) values.set(k, String(v.value ?? ''));
    }
  };
  put(Array.isArray(globals) ? globals : globals?.variables);
  put(env.variables);
  const out = {};
  for (const [k, v] of values)
    out[suiteVarName(k)] = fillRefs(
      v,
      [...values].map(([key, value]) => ({ key, value })),
    );
  return out;
}

function reportLink(id) {
  return `${kReportFiles}${encodeURIComponent(id)}/report/index.html`;
}

// Polls fn every `ms` while `active` holds; the last answer and error.
function usePoll(fn, ms, active, deps) {
  const [state, setState] = useState({ data: null, error: null });
  useEffect(() => {
    if (!active) return undefined;
    let stop = false;
    const tick = async () => {
      try {
        const data = await fn();
        if (!stop) setState({ data, error: null });
      } catch (error) {
        if (!stop) setState((s) => ({ ...s, error }));
      }
    };
    tick();
    const timer = setInterval(tick, ms);
    return () => {
      stop = true;
      clearInterval(timer);
    };
  }, [active, ...deps]);
  return state;
}

function Chip({ label, value, testid }) {
  return html`<span class="vl-badge vl-badge-neutral" data-testid=${testid}>${label}: <strong>${value}</strong></span>`;
}

function LiveView({ runId, onEnded }) {
  const status = usePoll(() => getJSON('/api/jmeter/status'), 2000, true, [runId]);
  const view = status.data?.runs?.find((r) => r.id === runId);
  const running = !view || view.status === 'running';
  const liveURL = `/api/loadtest/live${qs({ run: runId })}`;
  const live = usePoll(() => getJSON(liveURL), 2000, running, [runId]);
  // The poll made once the status shows the end is the last: its figures stay, also for a run
  // that ended before the first poll found any samples.
  const [final, setFinal] = useState(null);
  useEffect(() => {
    if (running) return undefined;
    let gone = false;
    getJSON(liveURL).then(
      (data) => !gone && setFinal({ data, error: null }),
      (error) => !gone && setFinal({ data: null, error }),
    );
    return () => {
      gone = true;
    };
  }, [running, runId]);
  const stop = useAction(() => postJSON('/api/jmeter/stop', { id: runId }));
  const confirm = useConfirm();
  useEffect(() => {
    if (view && view.status !== 'running') onEnded(view);
  }, [view?.status]);
  const snap = (final && final.data) || live.data;
  const points = snap?.points || [];
  return html`<section class="vl-card" aria-label="Live run" data-testid="live-run">
    <h2>Run ${runId}</h2>
    <p role="status" aria-live="polite">
      <${Badge} tone=${running ? 'info' : 'neutral'}>${view ? view.status : 'starting'}<//>
    </p>
    ${
      snap
        ? html`<div class="vl-row" data-testid="live-chips">
          <${Chip} label="Samples" value=${snap.samples} testid="chip-samples" />
          <${Chip} label="Errors" value=${snap.errors} testid="chip-errors" />
          <${Chip} label="Active users" value=${snap.activeUsers} testid="chip-users" />
          <${Chip} label="Elapsed" value=${`${Math.round(snap.elapsedSec)} s`} testid="chip-elapsed" />
        </div>`
        : html`<${Loading} label="Waiting for the first figures…" />`
    }
    ${
      points.length > 1
        ? html`<div class="vl-grid-2">
          <${MetricChart} title="Requests per second"
            series=${[{ label: 'req/s', points: points.map((p) => [p.sec, p.throughput]) }]} height=${180} elapsed />
          <${MetricChart} title="p95 (ms)"
            series=${[{ label: 'p95', points: points.map((p) => [p.sec, p.p95Ms]) }]} height=${180} elapsed />
        </div>`
        : null
    }
    ${
      final && final.data
        ? html`<p class="vl-muted" data-testid="live-final">The run has ended; these are its final figures. The report has the full breakdown.</p>`
        : null
    }
    <${ErrorNote} error=${(final && final.error) || live.error || stop.error} />
    ${
      running
        ? html`<${Button} kind="danger" busy=${stop.busy} onClick=${async () => {
            if (
              await confirm.ask({
                title: `Stop run ${runId}?`,
                confirmLabel: 'Stop',
              })
            )
              stop.run();
          }}>Stop<//>`
        : null
    }
    ${confirm.dialog}
  </section>`;
}

function ResultView({ runId }) {
  const res = useAsync(() => getJSON(`/api/loadtest/result${qs({ run: runId })}`), [runId]);
  if (res.loading && !res.data) return html`<${Loading} />`;
  if (res.error) return html`<${ErrorNote} error=${res.error} />`;
  const r = res.data;
  return html`<section class="vl-card" aria-label="Result" data-testid="run-result">
    <h2>Result of ${r.run}</h2>
    <p>
      <${Badge} tone=${r.verdict === 'failed' ? 'danger' : 'ok'}>${r.status}${r.verdict ? `, ${r.verdict}` : ''}<//>
      ${r.complete ? null : html` <span class="vl-muted">not complete</span>`}
    </p>
    ${
      r.summary
        ? html`<p data-testid="result-summary">
          ${
            `${r.summary.samples} samples, ${r.summary.errorPct.toFixed(2)}% errors, ` +
            `p95 ${Math.round(r.summary.p95Ms)} ms, ${r.summary.throughput.toFixed(1)} req/s`
          }
        </p>`
        : null
    }
    ${r.report ? html`<a href=${r.report} target="_blank" rel="noopener">Open the report</a>` : null}
  </section>`;
}

async function downloadPDF(id) {
  const res = await fetch(`/api/loadtest/export${qs({ run: id, format: 'pdf' })}`, {
    credentials: 'same-origin',
  });
  if (res.status === 501) {
    // No browser on the server to print with: the browser here prints the page instead.
    const w = window.open(reportLink(id), '_blank');
    if (w) w.addEventListener('load', () => w.print());
    return { printHere: id, opened: !!w };
  }
  if (!res.ok) {
    let msg = `HTTP ${res.status}`;
    try {
      msg = (await res.json()).error || msg;
    } catch {
      // not JSON
    }
    throw new Error(msg);
  }
  const blob = await res.blob();
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = `${id}.pdf`;
  a.click();
  return 'pdf';
}

function PastRuns({ refreshKey }) {
  const session = useSession();
  const operator = roleAtLeast(session, 'operator');
  const assistant = useAssistantReady();
  const reports = useAsync(() => getJSON('/api/jmeter/reports'), [refreshKey]);
  const baselines = useAsync(() => getJSON('/api/loadtest/baseline'), [refreshKey]);
  const [chosen, setChosen] = useState([]);
  const setBase = useAction(async (suite, run) => {
    try {
      await postJSON('/api/loadtest/baseline', { suite, run });
    } catch (err) {
      appendLine(`Could not set the baseline: ${refusalText(err)}`, 'err');
      throw err;
    }
    appendLine(`The baseline of “${suite}” is now run ${run}.`, 'ok');
    baselines.reload();
  });
  const pdf = useAction(async (id) => {
    try {
      const r = await downloadPDF(id);
      if (r && r.printHere)
        appendLine(
          `Could not export the PDF: the server has no browser to print with. Save the report as PDF from your browser's print dialog.`,
          'warn',
        );
      else appendLine(`Downloaded ${id}.pdf`, 'ok');
      return r;
    } catch (err) {
      appendLine(`Could not export the PDF: ${refusalText(err)}`, 'err');
      throw err;
    }
  });
  if (reports.loading && !reports.data) return html`<${Loading} />`;
  const list = reports.data || [];
  const base = baselines.data?.baselines || {};
  const toggle = (id) =>
    setChosen((c) => (c.includes(id) ? c.filter((x) => x !== id) : [...c, id].slice(-2)));
  return html`<section class="vl-card" aria-label="Past runs">
    <h2>Past runs</h2>
    <${ErrorNote} error=${reports.error || setBase.error || pdf.error} />
    ${
      pdf.data?.printHere
        ? html`<p role="status" data-testid="print-here">
          The server has no browser to print PDFs with.
          <a href=${reportLink(pdf.data.printHere)} target="_blank" rel="noopener">Open the report</a>
          and save it as PDF from your browser's print dialog.
        </p>`
        : null
    }
    ${
      list.length === 0
        ? html`<${Empty} title="No runs yet" />`
        : html`<div class="vl-table-wrap"><table class="vl-table vl-table-stack vl-table-fit" data-testid="past-runs">
          <thead><tr><th>Compare</th><th>Run</th><th>Suite</th><th>Verdict</th><th>Exports</th><th class="vl-actions"></th></tr></thead>
          <tbody>
            ${list.map(
              (r) => html`<tr key=${r.id} data-run=${r.id}>
                <td data-label="Compare"><input type="checkbox" aria-label=${`Compare ${r.id}`} checked=${chosen.includes(r.id)}
                  onChange=${() => toggle(r.id)} /></td>
                <td data-label="Run">${r.hasReport ? html`<a href=${reportLink(r.id)} target="_blank" rel="noopener">${r.id}</a>` : r.id}</td>
                <td data-label="Suite">${r.suite || r.script}${r.suite && base[r.suite] === r.id ? html` <${Badge} tone="info">baseline<//>` : null}</td>
                <td data-label="Verdict">${r.verdict || (r.complete ? 'complete' : '')}</td>
                <td data-label="Exports">
                  ${
                    r.suite
                      ? html`<a href=${`/api/loadtest/export${qs({ run: r.id, format: 'html' })}`}>HTML</a>
                        ${' '}<a href=${`/api/loadtest/export${qs({ run: r.id, format: 'zip' })}`}>ZIP</a>
                        ${' '}<${Button} kind="link" busy=${pdf.busy} onClick=${() => pdf.run(r.id)}>PDF<//>
                        ${' '}<a href=${`/api/loadtest/trend${qs({ suite: r.suite, format: 'html' })}`} target="_blank" rel="noopener">Trend</a>`
                      : html`<a href=${`/api/loadtest/export${qs({ run: r.id, format: 'zip' })}`}>ZIP</a>`
                  }
                </td>
                <td class="vl-actions">
                  ${
                    operator && r.suite && r.complete && base[r.suite] !== r.id
                      ? html`<${Button} busy=${setBase.busy} onClick=${() => setBase.run(r.suite, r.id)}>Set as baseline<//>`
                      : null
                  }
                  ${
                    r.hasReport && assistant
                      ? html` <${Button} class="vl-assistant-only" onClick=${() => analyzeRun(r, base)}>Analyze with Assistant<//>`
                      : null
                  }
                </td>
              </tr>`,
            )}
          </tbody>
        </table></div>`
    }
    ${
      chosen.length === 2
        ? html`<p><a data-testid="compare-link" target="_blank" rel="noopener"
          href=${`/api/loadtest/compare${qs({ a: chosen[0], b: chosen[1], format: 'html' })}`}>Compare the two runs</a></p>`
        : null
    }
  </section>`;
}

export function SuitesTab() {
  const session = useSession();
  const operator = roleAtLeast(session, 'operator');
  const suites = useAsync(() => getJSON('/api/loadtest/suites'), []);
  const [name, setName] = useState('');
  const [users, setUsers] = useState('');
  const [duration, setDuration] = useState('');
  const [runId, setRunId] = useState(null);
  const [ended, setEnded] = useState(null);
  const [refresh, setRefresh] = useState(0);
  // The API client's environments and globals only fill the pickers: a caller without the API
  // client gets empty ones.
  const apiEnvs = useAsync(
    async () => ({
      envs: await getJSON('/api/apiclient/environments').catch(() => []),
      globals: await getJSON('/api/apiclient/globals').catch(() => []),
    }),
    [],
  );
  const [envChoice, setEnvChoice] = useState(() => {
    try {
      return localStorage.getItem(kEnvKey) ?? '-';
    } catch {
      return '-';
    }
  });
  const chooseEnv = (v) => {
    setEnvChoice(v);
    try {
      localStorage.setItem(kEnvKey, v);
    } catch {
      // the choice lasts for this page only
    }
  };
  const [importing, setImporting] = useState(null); // "save" or "run" while the dialog is open
  const [cardNotes, setCardNotes] = useState([]);
  // Starts the named suite; an import that has just saved one passes it and its environment.
  const start = useAction(async (given) => {
    const suiteName = given ? given.suite.name : name;
    const chosenEnv = given ? given.env : envChoice;
    const suite = given ? given.suite : (suites.data || []).find((s) => s.name === suiteName);
    const body = { suite: suiteName };
    const env = envList(apiEnvs.data?.envs).find((e) => e.name === chosenEnv);
    if (env) body.variables = runVariables(env, apiEnvs.data?.globals);
    if (users !== '' || duration !== '') {
      // The override replaces the whole load: start from the suite's own.
      const load = { ...(suite?.load || {}) };
      if (users !== '') load.users = Number(users);
      if (duration !== '') {
        load.durationSec = Number(duration);
        load.loops = 0;
      }
      body.override = load;
    }
    let r;
    try {
      r = await postJSON('/api/loadtest/run', body);
    } catch (err) {
      appendLine(`Error starting the load test: ${refusalText(err)}`, 'err');
      throw err;
    }
    appendLine(
      `Load test started: ${r.run_id} (native engine, ${env ? `environment ${env.name}` : "the suite's own values"})`,
      'ok',
    );
    setEnded(null);
    setRunId(r.run_id);
    return r;
  });
  // An import from the card is saved at once: the saved list is read again first, so that a
  // suite saved meanwhile elsewhere is kept.
  const saveImported = useAction(async ({ suite, notes, envName }, run) => {
    const res = await fetch('/api/loadtest/suites', { credentials: 'same-origin' });
    let list = null;
    if (res.ok) list = await res.json().catch(() => null);
    if (!Array.isArray(list)) {
      const why = `Could not read the saved suites (HTTP ${res.status}), so nothing was saved.`;
      appendLine(why, 'err');
      throw new Error(why);
    }
    const at = list.findIndex((x) => x.name === suite.name);
    if (at >= 0) list[at] = suite;
    else list.push(suite);
    try {
      await postJSON('/api/loadtest/suites', list);
    } catch (err) {
      appendLine(`Could not save the suites: ${refusalText(err)}`, 'err');
      throw err;
    }
    appendLine(`Saved ${list.length} load-test suite(s).`, 'ok');
    suites.reload();
    setName(suite.name);
    chooseEnv(envName || '-');
    setCardNotes(notes);
    if (run) await start.run({ suite, env: envName || '-' });
  });
  if (suites.loading && !suites.data) return html`<${Loading} />`;
  const list = suites.data || [];
  return html`<div>
    <section class="vl-card" aria-label="Start a run">
      <h2>Start a run</h2>
      <${ErrorNote} error=${suites.error || saveImported.error} />
      ${
        operator
          ? html`<div class="vl-row">
            <${Button} onClick=${() => setImporting('run')}>Import & run<//>
            <${Button} onClick=${() => setImporting('save')}>Save suite<//>
          </div>`
          : null
      }
      ${
        importing
          ? html`<${ApiClientImport} initialEnv=${envChoice} taken=${list.map((s) => s.name)}
            actionLabel=${importing === 'run' ? 'Import & run' : 'Save suite'}
            onClose=${() => setImporting(null)} onDone=${(built) => {
              const run = importing === 'run';
              setImporting(null);
              saveImported.run(built, run);
            }} />`
          : null
      }
      ${
        list.length === 0
          ? html`<${Empty} title="No saved suites">Add one on the Suites tab.<//>`
          : html`<form onSubmit=${(e) => {
              e.preventDefault();
              start.run();
            }}>
            <${Field} label="Suite">
              <select value=${name} onChange=${(e) => setName(e.currentTarget.value)}>
                <option value="">Choose a suite</option>
                ${list.map((s) => html`<option key=${s.name} value=${s.name}>${s.name}</option>`)}
              </select>
            <//>
            ${
              cardNotes.length
                ? html`<ul aria-label="Import notes" data-testid="card-notes">${cardNotes.map((n) => html`<li>${n}</li>`)}</ul>`
                : null
            }
            <${Field} label="Environment">
              <select value=${envChoice} onChange=${(e) => chooseEnv(e.currentTarget.value)}>
                <option value="-">Suite's own values</option>
                ${envList(apiEnvs.data?.envs).map((e) => html`<option key=${e.name} value=${e.name}>${e.name}</option>`)}
              </select>
            <//>
            <${Field} label="Users for this run" hint="Empty keeps the suite's load">
              <input inputmode="numeric" value=${users} onInput=${(e) => setUsers(e.currentTarget.value)} />
            <//>
            <${Field} label="Duration for this run (s)" hint="Empty keeps the suite's load">
              <input inputmode="numeric" value=${duration} onInput=${(e) => setDuration(e.currentTarget.value)} />
            <//>
            <${ErrorNote} error=${start.error} />
            ${
              operator
                ? html`<${Button} kind="primary" type="submit" busy=${start.busy} disabled=${!name}>Start<//>`
                : html`<p class="vl-muted">Starting runs needs the operator role.</p>`
            }
          </form>`
      }
    </section>
    ${
      runId
        ? html`<${LiveView} key=${runId} runId=${runId} onEnded=${(v) => {
            setEnded(v);
            setRefresh((n) => n + 1);
          }} />`
        : null
    }
    ${runId && ended ? html`<${ResultView} key=${`${runId}-r`} runId=${runId} />` : null}
    <${PastRuns} refreshKey=${refresh} />
  </div>`;
}

// The name, or the name with " 2", " 3" … when the list has it.
function freeName(list, name) {
  const taken = new Set(list.map((s) => s.name));
  if (!taken.has(name)) return name;
  for (let n = 2; ; n++) if (!taken.has(`${name} ${n}`)) return `${name} ${n}`;
}

function parseSuites(text) {
  let list;
  try {
    list = JSON.parse(text || '[]');
  } catch (err) {
    throw new Error(`That is not valid JSON: ${err.message}`);
  }
  if (!Array.isArray(list))
    throw new Error('The document has to be an array of suites, even if there is only one.');
  return list;
}

export function EditorTab() {
  const session = useSession();
  const operator = roleAtLeast(session, 'operator');
  const suites = useAsync(() => getJSON('/api/loadtest/suites'), []);
  const [text, setText] = useState(null);
  const [notes, setNotes] = useState([]);
  const [status, setStatus] = useState('');
  const [importing, setImporting] = useState(false);
  const dirty = text !== null;
  useLeaveGuard(dirty);
  const current = text ?? (suites.data ? JSON.stringify(suites.data, null, 2) : '');
  const append = (suite, importNotes = []) => {
    const list = parseSuites(current);
    const named = { ...suite, name: freeName(list, suite.name) };
    list.push(named);
    setText(JSON.stringify(list, null, 2));
    setNotes(importNotes);
    setStatus(`Added “${named.name}” — read it through, then press Save.`);
  };
  const add = useAction(async (ex) => {
    const list = parseSuites(current);
    append(ex.make(freeName(list, ex.name)));
  });
  const save = useAction(async () => {
    const list = parseSuites(current);
    setStatus('Saving…');
    try {
      await postJSON('/api/loadtest/suites', list);
    } catch (err) {
      setStatus('');
      appendLine(`Could not save the suites: ${refusalText(err)}`, 'err');
      throw err;
    }
    setText(null);
    setNotes([]);
    suites.reload();
    setStatus(`Saved ${list.length} suite(s).`);
    appendLine(`Saved ${list.length} load-test suite(s).`, 'ok');
  });
  const importHAR = useAction(async (file) => {
    const res = await fetch(
      `/api/loadtest/import${qs({ format: 'har', name: file.name.replace(/\.(har|json)$/i, '') })}`,
      {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: file,
      },
    );
    const body = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(body.error || `HTTP ${res.status}`);
    append(body.suite, body.notes || []);
  });
  if (suites.loading && !suites.data) return html`<${Loading} />`;
  return html`<section class="vl-card" aria-label="Saved suites">
    <h2>Saved suites</h2>
    <${ErrorNote} error=${suites.error} />
    <${Field} label="Suites (JSON)">
      <textarea rows="24" spellcheck="false" class="vl-mono" value=${current} readonly=${!operator}
        onInput=${(e) => setText(e.currentTarget.value)}></textarea>
    <//>
    ${status ? html`<p role="status" data-testid="editor-status">${status}</p>` : null}
    ${
      notes.length
        ? html`<ul aria-label="Import notes" data-testid="import-notes">${notes.map((n) => html`<li>${n}</li>`)}</ul>`
        : null
    }
    <${ErrorNote} error=${add.error || save.error || importHAR.error} />
    ${
      operator
        ? html`<div class="vl-row">
          ${kExamples.map((ex) => html`<${Button} key=${ex.name} onClick=${() => add.run(ex)}>${ex.label}<//>`)}
          <label class="vl-btn vl-btn-secondary vl-file-pick">Import HAR
            <input type="file" accept=".har,application/json" class="vl-sr-only" aria-label="Import HAR"
              onChange=${(e) => e.currentTarget.files[0] && importHAR.run(e.currentTarget.files[0])} />
          </label>
          <${Button} onClick=${() => setImporting(true)}>Import from the API client<//>
          <${Button} kind="primary" busy=${save.busy} disabled=${!dirty} onClick=${() => save.run()}>Save<//>
        </div>`
        : null
    }
    ${
      importing
        ? html`<${ApiClientImport} onClose=${() => setImporting(false)} onDone=${({
            suite,
            notes: n,
          }) => {
            setImporting(false);
            append(suite, n);
          }} />`
        : null
    }
  </section>`;
}
