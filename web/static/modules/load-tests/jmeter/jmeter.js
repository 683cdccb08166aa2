// The JMeter side of the load-test page: run a plan of the plans folder with threads, ramp-up
// and loops, or a plan generated from a saved API-client request; the runs of both engines with
// their progress and memory figures; one run's console followed as it grows; stop and clear.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON, qs } from '/static/shell/api.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { appendLine, refusalText } from '/static/shell/console.js';
import { fillRefs, flattenSaved, headerRows } from '/static/modules/load-tests/suites/import.js';
import {
  Badge,
  Button,
  Confirm,
  Empty,
  Field,
  Loading,
  useAction,
  useAsync,
  useConfirm,
} from '/static/shell/ui.js';

// The status every 2 s while a run runs, every 15 s otherwise.
function useStatus(bump) {
  const status = useAsync(() => getJSON('/api/jmeter/status'), [bump]);
  const running = (status.data?.running || 0) > 0;
  useEffect(() => {
    const timer = setInterval(status.reload, running ? 2000 : 15000);
    return () => clearInterval(timer);
  }, [running, bump]);
  return status;
}

// Appends what the run's console gained since the last answer, every 1.5 s while it runs.
function Console({ id, running }) {
  const [text, setText] = useState('');
  const [error, setError] = useState(null);
  const offset = useRef(0);
  const box = useRef(null);
  useEffect(() => {
    offset.current = 0;
    setText('');
    let stop = false;
    const tick = async () => {
      try {
        const r = await getJSON(`/api/jmeter/console${qs({ id, offset: offset.current })}`);
        if (stop) return;
        if (r.offset < offset.current) setText('');
        offset.current = r.offset;
        if (r.data) setText((t) => t + r.data);
        setError(null);
      } catch (err) {
        if (!stop) setError(err);
      }
    };
    tick();
    const timer = setInterval(tick, running ? 1500 : 5000);
    return () => {
      stop = true;
      clearInterval(timer);
    };
  }, [id, running]);
  useEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [text]);
  return html`<section class="vl-card" aria-label="Console">
    <h3>Console of ${id}</h3>
    <${ErrorNote} error=${error} />
    <pre class="vl-output" ref=${box} data-testid="jmeter-console" style="max-height: 24rem; overflow: auto">${text}</pre>
  </section>`;
}

export function JMeterTab() {
  const session = useSession();
  const operator = roleAtLeast(session, 'operator');
  const [bump, setBump] = useState(0);
  const status = useStatus(bump);
  const scripts = useAsync(() => getJSON('/api/jmeter/scripts'), []);
  const saved = useAsync(
    () => getJSON('/api/apiclient/collections').then(flattenSaved, () => []),
    [],
  );
  // The API client's requests and globals only fill the pickers: a caller without the API client
  // gets empty ones and can still run plans.
  const globals = useAsync(() => getJSON('/api/apiclient/globals').catch(() => []), []);
  const [mode, setMode] = useState('plan');
  const [script, setScript] = useState('');
  const [threads, setThreads] = useState('');
  const [rampUp, setRampUp] = useState('');
  const [loops, setLoops] = useState('');
  const [request, setRequest] = useState('');
  const [open, setOpen] = useState(null);
  const [asking, setAsking] = useState(false);
  const templates = useAsync(() => getJSON('/api/jmeter/templates'), []);
  const [tplName, setTplName] = useState('');
  const [tpl, setTpl] = useState('');
  const saveTemplate = useAction(async () => {
    // The list is saved whole: without the stored one, saving would drop the others.
    if (templates.error) throw templates.error;
    const list = [
      ...(templates.data || []).filter((t) => t.name !== tplName.trim()),
      {
        name: tplName.trim(),
        threads: Number(threads) || 0,
        rampup: Number(rampUp) || 0,
        loops: Number(loops) || 0,
      },
    ];
    let r;
    try {
      r = await postJSON('/api/jmeter/templates', list);
    } catch (err) {
      appendLine(`Failed to save JMeter templates: ${refusalText(err)}`, 'err');
      throw err;
    }
    templates.reload();
    appendLine(`Saved ${r.count} JMeter load template(s).`, 'ok');
    return `Saved ${r.count} JMeter load template(s).`;
  });
  const run = useAction(async () => {
    const r = await startRun().catch((err) => {
      // The page's own checks show in place; the server's refusals go to the console too.
      if (err && err.name === 'ApiError')
        appendLine(`Error starting test: ${refusalText(err)}`, 'err');
      throw err;
    });
    if (r && r.status === 'started') appendLine(`JMeter Test started: ${r.run_id}`, 'ok');
    else appendLine('Failed to start JMeter test', 'err');
    setOpen(r.run_id);
    setBump((n) => n + 1);
    return r;
  });
  const startRun = async () => {
    let r;
    if (mode === 'plan') {
      r = await postJSON('/api/jmeter/run', { script, threads, rampUp, loopCount: loops });
    } else {
      const template = (templates.data || [])[Number(tpl)];
      if (request === '' || tpl === '') throw new Error('Please select an API and a Template');
      if (!template) {
        throw new Error('That load template no longer exists — reopen Settings → JMeter.');
      }
      const item = (saved.data || [])[Number(request)];
      const req = item?.request || {};
      const g = globals.data;
      const headers = headerRows(req.headers).map((h) => ({
        name: h.name,
        value: fillRefs(h.value, g),
      }));
      r = await postJSON('/api/jmeter/run-dynamic', {
        api: {
          method: String(req.method || 'GET').toUpperCase(),
          url: fillRefs(req.url, g),
          body: fillRefs(req.body, g),
          headers,
        },
        template,
      });
    }
    return r;
  };
  const confirm = useConfirm();
  const stop = useAction(async (id) => {
    let r;
    try {
      r = await postJSON('/api/jmeter/stop', id ? { id } : {});
    } catch (err) {
      appendLine(`Error stopping test: ${refusalText(err)}`, 'err');
      throw err;
    }
    if (r && r.stopped > 0)
      appendLine(`Stopped ${r.stopped} JMeter run(s): ${(r.ids || []).join(', ')}`, 'ok');
    else appendLine('No active JMeter test running.', 'warn');
    setBump((n) => n + 1);
  });
  const clear = async () => {
    try {
      await postJSON('/api/jmeter/clear', {});
    } catch (err) {
      appendLine(`Error clearing history: ${refusalText(err)}`, 'err');
      throw err;
    }
    appendLine('JMeter history cleared.', 'ok');
    setOpen(null);
    setBump((n) => n + 1);
  };
  const runs = status.data?.runs || [];
  const openRun = runs.find((r) => r.id === open);
  return html`<div>
    ${
      operator
        ? html`<section class="vl-card" aria-label="Start JMeter">
          <h2>Start JMeter</h2>
          <div class="vl-row" role="radiogroup" aria-label="What to run">
            <label><input type="radio" name="jm-mode" checked=${mode === 'plan'} onChange=${() => setMode('plan')} /> A plan file</label>
            <label><input type="radio" name="jm-mode" checked=${mode === 'request'} onChange=${() => setMode('request')} /> A saved request</label>
          </div>
          <form onSubmit=${(e) => {
            e.preventDefault();
            run.run();
          }}>
            ${
              mode === 'plan'
                ? html`<${Field} label="Plan">
                  <select value=${script} onChange=${(e) => setScript(e.currentTarget.value)}>
                    <option value="">Choose a plan</option>
                    ${(scripts.data || []).map((s) => html`<option key=${s} value=${s}>${s}</option>`)}
                  </select>
                <//>`
                : html`<${Field} label="Saved request">
                  <select value=${request} onChange=${(e) => setRequest(e.currentTarget.value)}>
                    <option value="">Choose a request</option>
                    ${(saved.data || []).map(
                      (s, i) =>
                        html`<option key=${i} value=${String(i)}>${s.folder ? `${s.folder} / ` : ''}${s.name}</option>`,
                    )}
                  </select>
                <//>
                <${Field} label="Load template">
                  <select value=${tpl} onChange=${(e) => setTpl(e.currentTarget.value)}>
                    <option value="">-- Select Load Template --</option>
                    ${(templates.data || []).map(
                      (t, i) =>
                        html`<option key=${i} value=${String(i)}>${`${t.name}  (${t.threads}u / ${t.rampup}s / x${t.loops})`}</option>`,
                    )}
                  </select>
                <//>`
            }
            <div class="vl-row">
              <${Field} label="Threads"><input value=${threads} onInput=${(e) => setThreads(e.currentTarget.value)} /><//>
              <${Field} label="Ramp-up (s)"><input value=${rampUp} onInput=${(e) => setRampUp(e.currentTarget.value)} /><//>
              <${Field} label="Loops"><input value=${loops} onInput=${(e) => setLoops(e.currentTarget.value)} /><//>
            </div>
            <${ErrorNote} error=${scripts.error || run.error} />
            <${Button} kind="primary" type="submit" busy=${run.busy}
              disabled=${mode === 'plan' ? !script : false}>Run JMeter<//>
          </form>
          <div class="vl-row" aria-label="Load templates">
            <${Field} label="Template name"><input value=${tplName} onInput=${(e) => setTplName(e.currentTarget.value)} /><//>
            <${Button} busy=${saveTemplate.busy} disabled=${!tplName.trim()} onClick=${() => saveTemplate.run()}>Save as load template<//>
          </div>
          <${ErrorNote} error=${saveTemplate.error || templates.error} />
        </section>`
        : null
    }
    <section class="vl-card" aria-label="Runs">
      <h2>Runs</h2>
      <${ErrorNote} error=${status.error || stop.error} />
      ${
        !status.data
          ? html`<${Loading} />`
          : html`<p class="vl-muted" data-testid="jmeter-memory">
            ${
              `${status.data.running} of ${status.data.maxConcurrent} running · host memory ` +
              `${Math.round(status.data.memory.usedMB)} MB used (${status.data.memory.usedPercent}%)`
            }
          </p>`
      }
      ${
        runs.length === 0
          ? html`<${Empty} title="No runs in this session" />`
          : html`<div class="vl-table-wrap"><table class="vl-table" data-testid="jmeter-runs">
            <thead><tr><th>Run</th><th>Engine</th><th>Status</th><th>Progress</th><th class="vl-actions"></th></tr></thead>
            <tbody>
              ${runs.map(
                (r) => html`<tr key=${r.id} data-run=${r.id}>
                  <td><${Button} kind="link" onClick=${() => setOpen(r.id)}>${r.id}<//></td>
                  <td>${r.engine}</td>
                  <td><${Badge} tone=${r.status === 'failed' ? 'danger' : r.status === 'running' ? 'info' : 'neutral'}>${r.status}<//>
                    ${r.error ? html` <span class="vl-muted">${r.error}</span>` : null}</td>
                  <td>${r.progress.samples} samples, ${r.progress.errors} errors · ${r.progress.message}</td>
                  <td class="vl-actions">
                    ${
                      r.hasReport
                        ? html`<a href=${`/api/jmeter/report-files/${encodeURIComponent(r.id)}/report/index.html`} target="_blank" rel="noopener">Report</a>`
                        : null
                    }
                    ${
                      operator && r.status === 'running'
                        ? html` <${Button} kind="danger" busy=${stop.busy} onClick=${async () => {
                            if (
                              await confirm.ask({
                                title: `Stop run ${r.id}?`,
                                confirmLabel: 'Stop',
                              })
                            )
                              stop.run(r.id);
                          }}>Stop<//>`
                        : null
                    }
                  </td>
                </tr>`,
              )}
            </tbody>
          </table></div>`
      }
      ${
        operator
          ? html`<div class="vl-row">
            <${Button} onClick=${() => stop.run('')} disabled=${!status.data?.running}>Stop all<//>
            <${Button} onClick=${() => setAsking(true)} disabled=${!!status.data?.running}>Clear history<//>
          </div>`
          : null
      }
    </section>
    ${confirm.dialog}
    ${
      asking
        ? html`<${Confirm} title="Clear the run history?" confirmLabel="Clear" danger=${true}
          onConfirm=${clear} onClose=${() => setAsking(false)}>
          This removes every run folder of this workspace and its generated plans.
        <//>`
        : null
    }
    ${open ? html`<${Console} key=${open} id=${open} running=${!openRun || openRun.status === 'running'} />` : null}
  </div>`;
}
