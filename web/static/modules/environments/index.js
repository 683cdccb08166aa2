// Environment settings: the list of environments with their connections, saved as a whole, the
// host services of each, and which of them the panel can reach now.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import {
  envName,
  invalidateEnvironments,
  loadEnvironments,
  typeLabel,
} from '/static/shell/envs.js';
import { useLeaveGuard } from '/static/shell/router.js';
import { roleAtLeast, roleOn, roleRank, useSession } from '/static/shell/session.js';
import { Badge, Button, Confirm, Empty, Loading, Page, useAction } from '/static/shell/ui.js';
import { EnvEditor, entryOf } from '/static/modules/environments/editor.js';

let keySeq = 1;
const withKey = (e, saved) => ({ ...e, _key: `k${keySeq++}`, _saved: saved });

function uniqueId(base, taken) {
  if (!taken.has(base)) return base;
  for (let i = 2; ; i += 1) if (!taken.has(`${base}-${i}`)) return `${base}-${i}`;
}

function hostList(doc, id) {
  const list = doc && Array.isArray(doc[id]) ? doc[id] : [];
  return list.join('\n');
}

// Marks the host service document that could not be read.
const kUnread = Symbol('unread');

const kLeaveQuestion =
  'You have unsaved changes to the environments. Leave this page and lose them?';

// The save route names the entry it refuses by its place in the list or by its id; the page shows
// the sentence at that entry's field.
function fieldOfSaveError(err, drafts) {
  const text = err && typeof err.message === 'string' ? err.message : '';
  let m = /^environment (\d+) has no id$/.exec(text);
  if (m) {
    const d = drafts[Number(m[1]) - 1];
    return d ? { key: d._key, field: 'id' } : null;
  }
  m = /^(?:environment id "(.*)" may not contain slashes|duplicate environment id "(.*)")$/.exec(
    text,
  );
  if (m) {
    const id = m[1] ?? m[2];
    const same = drafts.filter((d) => entryOf(d).id === id);
    const d = same[same.length - 1];
    return d ? { key: d._key, field: 'id' } : null;
  }
  m = /^environment "(.*)" has no host$/.exec(text);
  if (m) {
    const d = drafts.find((x) => entryOf(x).id === m[1]);
    // The route names the entry by its id, which a new entry got from the page, not the user:
    // the field says it by the name the user sees.
    return d
      ? { key: d._key, field: 'host', message: `Enter the host of ${envName(d)} (id ${m[1]}).` }
      : null;
  }
  return null;
}

function Reach({ r }) {
  if (!r) return null;
  if (r.local) return html`<${Badge} tone="accent" title="The panel's own machine">local<//>`;
  if (r.reachable) return html`<${Badge} tone="ok" title=${r.target}>${r.ms} ms<//>`;
  return html`<${Badge} tone="danger" title=${`${r.target || ''} ${r.error || ''}`.trim()}>unreachable<//>`;
}

export default function EnvironmentsPage() {
  const session = useSession();
  const isAdmin = roleAtLeast(session, 'admin');
  // The connection test runs a command against the host: an operator's action.
  const mayTest = roleAtLeast(session, 'operator');
  const [loadState, setLoadState] = useState({ loading: true, error: null });
  const [drafts, setDrafts] = useState([]);
  const [services, setServices] = useState({ doc: {}, text: {} }); // stored doc, and typed lists by key
  const [selected, setSelected] = useState(null);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState(null);
  const [saved, setSaved] = useState(null);
  const [confirmDelete, setConfirmDelete] = useState(null);
  const probe = useAction(async () => {
    const a = await getJSON('/api/environments/reachable');
    return (a && a.reachable) || {};
  });
  // The last answer stays while a new check runs.
  const reach = { busy: probe.busy, error: probe.error, data: probe.data || null };
  const checkReach = () => probe.run();

  // keepId: the environment to show afterwards (the one just saved), else the one shown now.
  const load = async (keepId) => {
    setLoadState({ loading: true, error: null });
    try {
      const [envs, doc] = await Promise.all([
        loadEnvironments({ fresh: true }),
        // The page still edits environments when the host service lists cannot be read; it only
        // refuses to write those lists over a document it has not seen.
        getJSON('/api/services').catch((error) => ({ [kUnread]: error })),
      ]);
      const list = envs.map((e) => withKey(e, true));
      const unread = doc?.[kUnread] || null;
      const svcDoc = !unread && doc && typeof doc === 'object' && !Array.isArray(doc) ? doc : {};
      setDrafts(list);
      setServices({
        unread,
        doc: svcDoc,
        text: Object.fromEntries(list.map((d) => [d._key, hostList(svcDoc, d.id)])),
      });
      const keep = keepId ? list.find((d) => d.id === keepId) : null;
      setSelected((s) =>
        keep ? keep._key : list.some((d) => d._key === s) ? s : list[0] ? list[0]._key : null,
      );
      setDirty(false);
      setLoadState({ loading: false, error: null });
      if (list.length > 0) checkReach();
    } catch (err) {
      setLoadState({ loading: false, error: err });
    }
  };

  useEffect(() => {
    load();
  }, []);

  // Leaving the page with unsaved changes asks first.
  useLeaveGuard(dirty, kLeaveQuestion);

  const change = (next) => {
    setDrafts(drafts.map((d) => (d._key === next._key ? next : d)));
    setDirty(true);
    setSaved(null);
    if (saveError && saveError.at && saveError.at.key === next._key) setSaveError(null);
  };

  const add = () => {
    const taken = new Set(drafts.map((d) => d.id));
    const d = withKey(
      {
        id: uniqueId('new', taken),
        name: 'New Env',
        type: session.localEnvType || 'linux',
        host: '',
      },
      false,
    );
    setDrafts([...drafts, d]);
    setServices((s) => ({ ...s, text: { ...s.text, [d._key]: '' } }));
    setSelected(d._key);
    setDirty(true);
    setSaved(null);
    requestAnimationFrame(() => document.querySelector('.vl-env-editor input[name="id"]')?.focus());
  };

  const duplicate = (src) => {
    const taken = new Set(drafts.map((d) => d.id));
    const copy = {
      ...src,
      id: uniqueId(`${src.id}-copy`, taken),
      name: `${envName(src)} (copy)`,
      _typed: '',
      _copiedFrom: src.id,
    };
    delete copy.password;
    delete copy.passwordSaved;
    const d = withKey(copy, false);
    const i = drafts.findIndex((x) => x._key === src._key);
    setDrafts([...drafts.slice(0, i + 1), d, ...drafts.slice(i + 1)]);
    setServices((s) => ({ ...s, text: { ...s.text, [d._key]: s.text[src._key] || '' } }));
    setSelected(d._key);
    setDirty(true);
    setSaved(null);
  };

  const remove = (d) => {
    const rest = drafts.filter((x) => x._key !== d._key);
    setDrafts(rest);
    if (selected === d._key) setSelected(rest[0] ? rest[0]._key : null);
    setDirty(true);
    setSaved(null);
  };

  const save = async () => {
    setSaving(true);
    setSaveError(null);
    setSaved(null);
    const shown = drafts.find((d) => d._key === selected);
    try {
      const entries = drafts.map(entryOf);
      // Host service lists: the typed ones, with a duplicate taking the copied entry's list.
      const doc = { ...services.doc };
      let docChanged = false;
      for (const d of drafts) {
        const id = entryOf(d).id;
        const typed = (services.text[d._key] || '')
          .split('\n')
          .map((s) => s.trim())
          .filter(Boolean);
        const before = Array.isArray(services.doc[id]) ? services.doc[id] : [];
        if (typed.join('\n') !== before.join('\n') && (typed.length > 0 || id in services.doc)) {
          doc[id] = typed;
          docChanged = true;
        }
      }
      // Saving over a document that could not be read would drop every other host's list.
      if (docChanged && services.unread) throw services.unread;
      await postJSON('/api/environments', entries);
      if (docChanged) await postJSON('/api/services', doc);
      setSaved(`Saved ${entries.length} environment${entries.length === 1 ? '' : 's'}.`);
      invalidateEnvironments();
      await load(shown ? entryOf(shown).id : undefined);
    } catch (err) {
      const at = fieldOfSaveError(err, drafts);
      setSaveError({ error: err, at });
      if (at) {
        setSelected(at.key);
        requestAnimationFrame(() =>
          document.querySelector('.vl-env-editor [aria-invalid="true"]')?.focus(),
        );
      }
    }
    setSaving(false);
  };

  const forgetting = useAction(async (d) => {
    await postJSON('/api/environments/credential', { envId: d.id, clear: true });
    change({ ...d, passwordSaved: false });
    setDirty(dirty);
  });
  const forgetPassword = (d) => forgetting.run(d);
  const cred = { busy: forgetting.busy, error: forgetting.error };

  const current = drafts.find((d) => d._key === selected) || null;
  // An admin whose role is lowered on a saved environment reads that one as its role there
  // allows: the save route refuses a change to it, testing it needs the operator role there.
  const roleThere = current && current._saved ? roleOn(session, current.id) : session.role;
  const lowered = isAdmin && roleRank(roleThere) < roleRank('admin');
  const editsCurrent = isAdmin && !lowered;
  const testsCurrent = mayTest && roleRank(roleThere) >= roleRank('operator');
  const actions = html`
    ${drafts.length > 0 ? html`<${Button} onClick=${checkReach} busy=${reach.busy}>Check reachability<//>` : null}
    ${isAdmin ? html`<${Button} onClick=${add}>Add environment<//>` : null}
    ${isAdmin ? html`<${Button} kind="primary" onClick=${save} busy=${saving} disabled=${!dirty}>Save changes<//>` : null}`;

  let body;
  if (loadState.loading && drafts.length === 0)
    body = html`<div class="vl-card"><${Loading} label="Reading environments…" /></div>`;
  else if (loadState.error && drafts.length === 0) {
    body = html`<div class="vl-card"><${ErrorNote} error=${loadState.error} /><div class="vl-row vl-mt"><${Button} onClick=${load}>Try again<//></div></div>`;
  } else if (drafts.length === 0) {
    body = html`<div class="vl-card"><${Empty} title="No environments yet">
      <p>An environment is a host or cluster whose services the panel runs actions on: a Linux or Docker host over SSH, a Kubernetes cluster through kubectl, or a Windows host.</p>
      ${isAdmin ? html`<p class="vl-mt"><${Button} kind="primary" onClick=${add}>Add environment<//></p>` : html`<p>An admin adds them.</p>`}
    <//></div>`;
  } else {
    body = html`<div class="vl-split">
      <div class="vl-card vl-card-flush">
        <ul class="vl-env-list" aria-label="Environments">
          ${drafts.map(
            (d) => html`<li key=${d._key}>
            <button type="button" class="vl-env-item" aria-current=${d._key === selected ? 'true' : undefined} onClick=${() => setSelected(d._key)}>
              <span class="vl-swatch" style=${d.color ? `background:${d.color}` : undefined} aria-hidden="true"></span>
              <span class="vl-env-item-name">${envName(d) || html`<em>unnamed</em>`}<span class="vl-hint">${typeLabel(d.type)}${d._saved ? '' : ' · not saved'}</span></span>
              ${d._saved && reach.data ? html`<${Reach} r=${reach.data[d.id]} />` : null}
            </button>
          </li>`,
          )}
        </ul>
      </div>
      <div class="vl-card vl-env-editor">
        ${
          current
            ? html`${
                lowered
                  ? html`<p class="vl-note" data-role-note>${
                      testsCurrent
                        ? `You hold the ${roleThere} role on ${envName(current)}: only an admin there changes it; you can read it and test its connection.`
                        : `You hold the ${roleThere} role on ${envName(current)}: only an admin there changes it, and testing its connection takes the operator role there; you can read it.`
                    }</p>`
                  : null
              }<${EnvEditor} key=${current._key} draft=${current} onChange=${change} readOnly=${!editsCurrent} mayTest=${testsCurrent}
          hostServices=${services.text[current._key] || ''}
          onHostServices=${(t) => {
            setServices((s) => ({ ...s, text: { ...s.text, [current._key]: t } }));
            setDirty(true);
          }}
          onDuplicate=${() => duplicate(current)} onDelete=${() => setConfirmDelete(current)}
          onForgetPassword=${editsCurrent && current._saved ? () => forgetPassword(current) : null}
          credentialBusy=${cred.busy} credentialError=${cred.error}
          fieldError=${saveError && saveError.at && saveError.at.key === current._key ? { field: saveError.at.field, error: saveError.at.message || saveError.error } : null} />`
            : html`<${Empty} title="Pick an environment" />`
        }
      </div>
    </div>`;
  }

  return html`<${Page} title="Environments" actions=${actions} wide>
    ${
      !isAdmin && drafts.length > 0
        ? html`<p class="vl-note" data-role-note>${
            mayTest
              ? 'Only an admin changes environments; you can read them and test their connections.'
              : 'Only an admin changes environments, and testing a connection takes the operator role; you can read them and see whether the panel reaches them.'
          }</p>`
        : null
    }
    ${dirty && isAdmin ? html`<p class="vl-warning" role="status">You have unsaved changes.</p>` : null}
    ${saveError && !saveError.at ? html`<${ErrorNote} error=${saveError.error} />` : null}
    ${saveError && saveError.at ? html`<p class="vl-error" role="status">Nothing was saved: ${envName(drafts.find((d) => d._key === saveError.at.key)) || 'an environment'} needs a change, shown at its field.</p>` : null}
    <${ErrorNote} error=${reach.error} />
    ${saved ? html`<p class="vl-success" role="status">${saved}</p>` : null}
    ${body}
    ${
      confirmDelete
        ? html`<${Confirm} title=${`Delete ${envName(confirmDelete)}?`} danger confirmLabel="Delete"
      onConfirm=${() => remove(confirmDelete)} onClose=${() => setConfirmDelete(null)}>
      <p>It leaves the list when you save. Its saved password and host service list stay, and come back if you add an environment with the same id.</p>
    <//>`
        : null
    }
  <//>`;
}
