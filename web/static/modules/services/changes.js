// Changes to one service: its environment variables (planned first, then carried out) and a
// deployment's replica count.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ApiError, ErrorNote } from '/static/shell/api.js';
import { envName } from '/static/shell/envs.js';
import { Button, Dialog, Field, Loading, Output, useAction, useAsync } from '/static/shell/ui.js';
import { isK8sView, runAction } from '/static/shell/services.js';

const kMask = '••••••••';

function rowsOf(container, preset) {
  const rows = (container && container.env ? container.env : []).map((e) => {
    const hidden = (e.secret && e.value === kMask) || (!!e.from && !e.value);
    return {
      key: `o:${e.name}`,
      name: e.name,
      orig: hidden ? null : e.value,
      value: hidden ? '' : e.value,
      hidden,
      from: e.from || '',
      removed: false,
      isNew: false,
    };
  });
  for (const [name, add] of Object.entries(preset || {})) {
    const r = rows.find((x) => x.name === name);
    if (r && !r.hidden) r.value = r.value.includes(add) ? r.value : `${r.value} ${add}`.trim();
    else if (r) r.value = add;
    else
      rows.push({
        key: `p:${name}`,
        name,
        orig: null,
        value: add,
        hidden: false,
        from: '',
        removed: false,
        isNew: true,
      });
  }
  return rows;
}

// The change the rows describe: values that differ from what was read, new names, and removals.
function changeOf(rows) {
  const set = {};
  const unset = [];
  for (const r of rows) {
    const name = r.name.trim();
    if (!name) continue;
    if (r.removed) {
      if (!r.isNew) unset.push(name);
      continue;
    }
    if (r.isNew) set[name] = r.value;
    else if (r.hidden ? r.value !== '' : r.value !== r.orig) set[name] = r.value;
  }
  const change = {};
  if (Object.keys(set).length > 0) change.set = set;
  if (unset.length > 0) change.unset = unset;
  return change;
}

function ChangeList({ change }) {
  const set = Object.entries(change.set || {});
  return html`<ul class="vl-list-plain vl-mono">
    ${set.map(([k, v]) => html`<li key=${`s${k}`}>set <strong>${k}</strong>=${v}</li>`)}
    ${(change.unset || []).map((k) => html`<li key=${`u${k}`}>remove <strong>${k}</strong></li>`)}
  </ul>`;
}

export function SetEnvDialog({ env, runtime, row, inspection, onClose, onDone }) {
  const k8s = isK8sView(env, runtime);
  const [ins, setIns] = useState(inspection || null);
  const [containerIdx, setContainerIdx] = useState(0);
  const [rows, setRows] = useState(() =>
    inspection ? rowsOf((inspection.containers || [])[0], inspection.preset) : null,
  );
  const [step, setStep] = useState('edit'); // edit, plan, done
  const [plan, setPlan] = useState(null);
  const [invalid, setInvalid] = useState(null); // the edit asks for no change
  const [output, setOutput] = useState(null);

  const reading = useAsync(async () => {
    if (ins) return;
    const a = await runAction({
      action: 'service.inspect',
      envId: env.id,
      runtime: runtime || undefined,
      services: [row.id],
    });
    setIns(a.inspection);
    setRows(rowsOf((a.inspection.containers || [])[0]));
  }, []);
  const loadError = reading.error;

  const containers = (ins && ins.containers) || [];
  const change = rows ? changeOf(rows) : {};
  const empty = !change.set && !change.unset;
  const update = (i, patch) => setRows(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));

  const request = (confirm) => ({
    action: 'service.setenv',
    envId: env.id,
    runtime: runtime || undefined,
    services: [row.id],
    env: change,
    container: k8s && containers.length > 1 ? containers[containerIdx].name : undefined,
    confirm: confirm || undefined,
  });

  const planning = useAction(async () => {
    setPlan(await runAction(request(false)));
    setStep('plan');
  });
  const applying = useAction(async () => {
    const a = await runAction(request(true));
    setOutput(a && a.output !== undefined ? a.output : '');
    setStep('done');
    onDone();
  });
  const failed = applying.error || planning.error;
  const error = invalid || failed;
  // A refusal may list the variables the runtime cannot change: they are shown with it.
  const unsupported =
    !invalid && failed instanceof ApiError && failed.body && Array.isArray(failed.body.unsupported)
      ? failed.body.unsupported
      : null;

  const review = async () => {
    setInvalid(null);
    planning.reset();
    applying.reset();
    if (empty) {
      setInvalid('Change, add or remove at least one variable first.');
      return;
    }
    if (k8s) {
      setPlan(null);
      setStep('plan');
      return;
    }
    planning.run();
  };
  const apply = () => {
    setInvalid(null);
    applying.run();
  };
  const busy = planning.busy || applying.busy;

  let body;
  let footer;
  if (!rows) {
    body = loadError
      ? html`<${ErrorNote} error=${loadError} />`
      : html`<${Loading} label="Reading the current variables…" />`;
    footer = html`<${Button} onClick=${onClose}>Cancel<//>`;
  } else if (step === 'edit') {
    body = html`
      ${
        k8s && containers.length > 1
          ? html`<${Field} label="Container">
        <select value=${containerIdx} onChange=${(e) => {
          const i = Number(e.currentTarget.value);
          setContainerIdx(i);
          setRows(rowsOf(containers[i]));
        }}>
          ${containers.map((c, i) => html`<option value=${i} key=${c.name}>${c.name}</option>`)}
        </select><//>`
          : null
      }
      <p class="vl-muted">${k8s ? 'The deployment rolls out with the new values.' : 'The container is removed and started again with the new values; you see the plan before anything changes.'}</p>
      <div class="vl-table-wrap"><table class="vl-table vl-env-edit">
        <thead><tr><th>Name</th><th>Value</th><th><span class="vl-sr-only">Remove</span></th></tr></thead>
        <tbody>${rows.map(
          (r, i) => html`<tr key=${r.key} class=${r.removed ? 'vl-removed' : ''}>
          <td>${
            r.isNew
              ? html`<input class="vl-mono" aria-label="Variable name" value=${r.name} onInput=${(e) => update(i, { name: e.currentTarget.value })} />`
              : html`<span class="vl-mono">${r.name}</span>`
          }</td>
          <td><input class="vl-mono" aria-label=${`Value of ${r.name || 'the new variable'}`} value=${r.value} disabled=${r.removed}
            placeholder=${r.hidden ? (r.from ? `from ${r.from}; type to replace` : 'hidden; type to replace') : ''}
            onInput=${(e) => update(i, { value: e.currentTarget.value })} /></td>
          <td class="vl-actions"><${Button} class="vl-btn-small" onClick=${() => (r.isNew ? setRows(rows.filter((_, j) => j !== i)) : update(i, { removed: !r.removed }))}>
            ${r.isNew ? 'Drop' : r.removed ? 'Keep' : 'Remove'}<//></td>
        </tr>`,
        )}</tbody>
      </table></div>
      <div class="vl-row"><${Button} onClick=${() => setRows([...rows, { key: `n:${Date.now()}`, name: '', orig: null, value: '', hidden: false, from: '', removed: false, isNew: true }])}>Add a variable<//></div>
      <${ErrorNote} error=${error} />
      ${unsupported ? html`<ul class="vl-list-plain">${unsupported.map((u, i) => html`<li key=${i}>${u}</li>`)}</ul>` : null}`;
    footer = html`<${Button} onClick=${onClose} disabled=${busy}>Cancel<//>
      <${Button} kind="primary" busy=${busy} onClick=${review}>Review the change<//>`;
  } else if (step === 'plan') {
    body = html`
      <p>This change to <strong>${row.id}</strong> on <strong>${envName(env)}</strong>:</p>
      <${ChangeList} change=${change} />
      ${
        k8s
          ? html`<p class="vl-muted">kubectl sets the variables on the deployment, which then rolls out new pods.</p>`
          : html`
        <p>The panel will run, one after the other:</p>
        <${Output} text=${plan ? plan.remove : ''} label="Remove command" />
        <${Output} text=${plan ? plan.run : ''} label="Run command" />
        <p class="vl-warning">The container is down between the two commands. If the new one does not start, it stays removed.</p>`
      }
      ${env.protect ? html`<p class="vl-warning">${envName(env)} is a protected environment.</p>` : null}
      <${ErrorNote} error=${error} />
      ${unsupported ? html`<ul class="vl-list-plain">${unsupported.map((u, i) => html`<li key=${i}>${u}</li>`)}</ul>` : null}`;
    footer = html`<${Button} onClick=${() => {
      setStep('edit');
      setInvalid(null);
      applying.reset();
    }} disabled=${busy}>Back<//>
      <${Button} kind="danger" busy=${busy} onClick=${apply}>${k8s ? 'Apply and roll out' : 'Recreate the container'}<//>`;
  } else {
    body = html`<p class="vl-success">${k8s ? 'The deployment is rolling out with the new values.' : `${row.id} was recreated with the new values.`}</p>
      <${Output} text=${output} />`;
    footer = html`<${Button} kind="primary" onClick=${onClose}>Close<//>`;
  }
  return html`<${Dialog} title=${`Environment variables of ${row.id}`} onClose=${onClose} busy=${busy} wide footer=${footer}>${body}<//>`;
}

export function ScaleDialog({ env, runtime, row, onClose, onDone }) {
  const [replicas, setReplicas] = useState(
    String(row.desired && row.desired > 0 ? row.desired : 1),
  );
  const [answer, setAnswer] = useState(null);
  const scaling = useAction(async (n) => {
    setAnswer(
      await runAction({
        action: 'service.scale',
        envId: env.id,
        runtime: runtime || undefined,
        services: [row.id],
        replicas: n,
      }),
    );
    onDone();
  });
  const submit = (e) => {
    e.preventDefault();
    const n = Number(replicas);
    if (!Number.isInteger(n) || n < 0) {
      scaling.setError('Enter a whole number of replicas, 0 or more.');
      return;
    }
    scaling.run(n);
  };
  const { busy, error } = scaling;
  const footer = answer
    ? html`<${Button} kind="primary" onClick=${onClose}>Close<//>`
    : html`<${Button} onClick=${onClose} disabled=${busy}>Cancel<//><${Button} kind="primary" type="submit" form="vl-scale-form" busy=${busy}>Scale<//>`;
  return html`<${Dialog} title=${`Scale ${row.id}`} onClose=${onClose} busy=${busy} footer=${footer}>
    ${
      answer
        ? html`
      <p class="vl-success">${row.id} is set to ${answer.replicas !== undefined ? answer.replicas : replicas} replica${Number(replicas) === 1 ? '' : 's'}.</p>
      ${answer.note ? html`<p class="vl-warning">${answer.note}</p>` : null}
      <${Output} text=${answer.output} />`
        : html`
      <form id="vl-scale-form" class="vl-form" onSubmit=${submit}>
        <p class="vl-muted">It runs ${row.replicas} now. Zero stops it; starting it later brings back the count it had.</p>
        <${Field} label="Replicas">
          <input type="number" min="0" step="1" inputmode="numeric" value=${replicas} onInput=${(e) => setReplicas(e.currentTarget.value)} />
        <//>
        <${ErrorNote} error=${error} />
      </form>`
    }
  <//>`;
}
