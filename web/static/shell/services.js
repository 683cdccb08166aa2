// What the services page reads from the panel's answers: status and usage rows, groups, host
// figures, and the one call that runs a named action.
import { postJSON, postStream } from '/static/shell/api.js';
import { envName, isLocalEnv } from '/static/shell/envs.js';
import { html } from '/static/shell/html.js';

// Runs one action of the action table (POST /api/actions/run) and resolves with its answer.
export function runAction(body, opts) {
  return postJSON('/api/actions/run', body, opts);
}

// The streamed status read of a cluster: onPart gets each namespace's piece as it finishes;
// resolves with the closing answer.
export function streamStatus(body, onPart, opts) {
  return postStream(
    '/api/actions/run',
    { ...body, stream: true },
    (line) => {
      if (line && line.part) onPart(line.part);
    },
    opts,
  );
}

// The kind of the services the page shows for an environment and a runtime override.
export function viewType(env, runtime) {
  if (runtime === 'docker' || runtime === 'k8s') return runtime;
  return env ? env.type || '' : '';
}

export function isK8sView(env, runtime) {
  return viewType(env, runtime) === 'k8s';
}

// Container rows: names@@state@@ports@@compose project@@compose folder.
export function parseDockerStatus(output) {
  const rows = [];
  for (const raw of String(output || '').split('\n')) {
    const line = raw.replace(/\r$/, '');
    if (line.trim() === '') continue;
    const f = line.split('@@');
    if (f.length < 2) continue;
    const name = f[0].split(',')[0].trim();
    if (!name) continue;
    rows.push({
      id: name,
      name,
      kind: 'container',
      state: (f[1] || '').trim(),
      ports: (f[2] || '').trim(),
      project: (f[3] || '').trim(),
      folder: (f[4] || '').trim(),
    });
  }
  rows.sort((a, b) => a.name.localeCompare(b.name));
  return rows;
}

// Deployment rows: id@@ready/desired@@ports each followed by a blank. The id is the bare name in
// the home namespace, else namespace/name.
export function parseK8sStatus(lines) {
  const rows = [];
  for (const raw of lines) {
    const line = String(raw).replace(/\r$/, '');
    if (line.trim() === '') continue;
    const f = line.split('@@');
    const id = (f[0] || '').trim();
    if (!id) continue;
    const [readyText, desiredText] = String(f[1] || '').split('/');
    const ready = Number.parseInt(readyText, 10) || 0;
    const desired = Number.parseInt(desiredText, 10);
    const slash = id.indexOf('/');
    let state = 'running';
    if (Number.isFinite(desired) && desired === 0) state = 'scaled to zero';
    else if (!Number.isFinite(desired) || ready < desired) state = 'not fully ready';
    rows.push({
      id,
      name: slash >= 0 ? id.slice(slash + 1) : id,
      namespace: slash >= 0 ? id.slice(0, slash) : '',
      kind: 'deployment',
      state,
      replicas: `${ready}/${Number.isFinite(desired) ? desired : '?'}`,
      ready,
      desired: Number.isFinite(desired) ? desired : null,
      ports: String(f[2] || '')
        .trim()
        .split(/\s+/)
        .filter(Boolean)
        .join(', '),
    });
  }
  rows.sort((a, b) => a.id.localeCompare(b.id));
  return rows;
}

export function stateTone(state) {
  const s = String(state || '').toLowerCase();
  if (s === 'running') return 'ok';
  if (s === 'exited' || s === 'dead' || s === 'scaled to zero') return 'neutral';
  if (s === 'restarting' || s === 'paused' || s === 'created' || s === 'not fully ready')
    return 'warn';
  return 'danger';
}

// Docker usage rows: name@@mem usage / limit@@mem %@@cpu %.
export function parseDockerStats(output) {
  const out = new Map();
  for (const raw of String(output || '').split('\n')) {
    const f = raw.replace(/\r$/, '').split('@@');
    if (f.length < 4 || !f[0].trim()) continue;
    const usage = f[1].trim();
    out.set(f[0].trim(), {
      mem: usage,
      memMB: sizeMB(usage.split('/')[0]),
      memPct: f[2].trim(),
      cpuPct: f[3].trim(),
    });
  }
  return out;
}

// Pod usage rows: [namespace] pod cpu memory.
export function parseK8sStats(output) {
  const rows = [];
  for (const raw of String(output || '').split('\n')) {
    const f = raw.trim().split(/\s+/).filter(Boolean);
    if (f.length === 3)
      rows.push({ namespace: '', pod: f[0], cpu: f[1], mem: f[2], memMB: sizeMB(f[2]) });
    else if (f.length >= 4)
      rows.push({ namespace: f[0], pod: f[1], cpu: f[2], mem: f[3], memMB: sizeMB(f[3]) });
  }
  return rows;
}

const kUnits = {
  b: 1 / 1048576,
  kb: 1 / 1024,
  kib: 1 / 1024,
  ki: 1 / 1024,
  k: 1 / 1024,
  mb: 1,
  mib: 1,
  mi: 1,
  m: 1,
  gb: 1024,
  gib: 1024,
  gi: 1024,
  g: 1024,
  tb: 1048576,
  tib: 1048576,
  ti: 1048576,
};

// Megabytes of a size such as "12.5MiB", "1.2GB" or "300Mi"; NaN when it does not read.
export function sizeMB(text) {
  const m = /^\s*([\d.]+)\s*([a-zA-Z]*)\s*$/.exec(String(text || ''));
  if (!m) return Number.NaN;
  const unit = kUnits[m[2].toLowerCase() || 'b'];
  return unit === undefined ? Number.NaN : Number.parseFloat(m[1]) * unit;
}

// The threshold above which a service's memory shows in red (0 switches it off).
export function memAlertMB(env) {
  const v = env && env.memAlertMb;
  return typeof v === 'number' && Number.isFinite(v) ? v : 1024;
}

// Sections of the table: the environment's own groups first, then compose projects, then the
// services that belong to neither.
export function groupRows(rows, serviceGroups) {
  const byName = new Map(rows.map((r) => [r.id.toLowerCase(), r]));
  const taken = new Set();
  const sections = [];
  for (const g of serviceGroups || []) {
    if (!g || !g.name || !Array.isArray(g.services)) continue;
    const members = [];
    for (const s of g.services) {
      const r = byName.get(String(s).toLowerCase());
      if (r && !taken.has(r.id)) {
        taken.add(r.id);
        members.push(r);
      }
    }
    sections.push({
      key: `group:${g.name}`,
      kind: 'group',
      name: g.name,
      rows: members,
      listed: g.services.length,
    });
  }
  const projects = new Map();
  for (const r of rows) {
    if (taken.has(r.id) || !r.project) continue;
    if (!projects.has(r.project)) projects.set(r.project, []);
    projects.get(r.project).push(r);
    taken.add(r.id);
  }
  for (const [name, members] of [...projects.entries()].sort((a, b) => a[0].localeCompare(b[0]))) {
    sections.push({
      key: `project:${name}`,
      kind: 'project',
      name,
      rows: members,
      folder: members[0].folder,
    });
  }
  const rest = rows.filter((r) => !taken.has(r.id));
  if (rest.length > 0)
    sections.push({
      key: 'rest',
      kind: 'rest',
      name: sections.length > 0 ? 'Other services' : '',
      rows: rest,
    });
  return sections;
}

export function findGroupOf(serviceGroups, id) {
  const low = id.toLowerCase();
  return (
    (serviceGroups || []).find(
      (g) => Array.isArray(g.services) && g.services.some((s) => String(s).toLowerCase() === low),
    ) || null
  );
}

export function isProtected(env, id) {
  const list = env && Array.isArray(env.protectedServices) ? env.protectedServices : [];
  const low = id.toLowerCase();
  const short = low.includes('/') ? low.slice(low.lastIndexOf('/') + 1) : low;
  return list.some((p) => {
    const q = String(p).trim().toLowerCase();
    return q !== '' && (q === low || q === short);
  });
}

// Port-forward rules of the page: the session must offer it, a remote Windows host carries none,
// and a container of this machine already listens here.
export function canForward(session, env, runtime) {
  if (!session || !session.portForward || !env) return false;
  if (env.type === 'windows' && !isLocalEnv(env)) return false;
  if (!isK8sView(env, runtime) && isLocalEnv(env)) return false;
  return true;
}

// The port to suggest for a forward: a Kubernetes container port, or a port the container
// publishes on its host (the host tunnel reaches the host's own loopback).
export function suggestedPort(row) {
  if (!row || !row.ports) return '';
  if (row.kind === 'deployment') return row.ports.split(',')[0].trim();
  const published = /:(\d+)->/.exec(row.ports);
  if (published) return published[1];
  const bare = /(\d+)\/(tcp|udp)/.exec(row.ports);
  return bare ? bare[1] : '';
}

// Host figures from the output of system.metrics (date, top, free -m, df -h /, /proc/uptime,
// /proc/loadavg and two readings of /proc/net/dev one second apart).
export function parseHostMetrics(output) {
  const text = String(output || '');
  const lines = text.split('\n').map((l) => l.replace(/\r$/, ''));
  const out = {
    time: '',
    cpuPct: null,
    mem: null,
    swap: null,
    disk: null,
    uptimeSec: null,
    load: null,
    net: null,
  };
  out.time = (lines.find((l) => /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/.test(l)) || '').trim();
  const cpu = lines.find((l) => l.includes('Cpu(s)'));
  if (cpu) {
    const idle = /([\d.]+)\s*(?:%\s*)?id/.exec(cpu);
    if (idle) out.cpuPct = Math.max(0, Math.min(100, 100 - Number.parseFloat(idle[1])));
  }
  const memLine = lines.find((l) => /^Mem:/.test(l.trim()));
  if (memLine) {
    const n = memLine.trim().split(/\s+/).slice(1).map(Number);
    if (n.length >= 2 && n.every((x) => Number.isFinite(x))) {
      const available = n.length >= 6 ? n[5] : n[2];
      out.mem = { totalMB: n[0], usedMB: n[0] - available, availableMB: available };
    }
  }
  const swapLine = lines.find((l) => /^Swap:/.test(l.trim()));
  if (swapLine) {
    const n = swapLine.trim().split(/\s+/).slice(1).map(Number);
    if (n.length >= 2 && Number.isFinite(n[0]) && Number.isFinite(n[1]))
      out.swap = { totalMB: n[0], usedMB: n[1] };
  }
  const dfHead = lines.findIndex((l) => /^Filesystem\s/.test(l));
  if (dfHead >= 0) {
    // A long device name makes df wrap its row onto the next line.
    let row = (lines[dfHead + 1] || '').trim().split(/\s+/);
    if (row.length < 6 && lines[dfHead + 2])
      row = row.concat(lines[dfHead + 2].trim().split(/\s+/));
    if (row.length >= 6)
      out.disk = {
        size: row[1],
        used: row[2],
        avail: row[3],
        pct: Number.parseInt(row[4], 10),
        mount: row[5],
      };
  }
  const up = lines.find((l) => /^\d+(\.\d+)? \d+(\.\d+)?$/.test(l.trim()));
  if (up) out.uptimeSec = Number.parseFloat(up.trim().split(' ')[0]);
  const load = lines.find((l) => /^\d+\.\d+ \d+\.\d+ \d+\.\d+ \d+\/\d+ \d+$/.test(l.trim()));
  if (load) {
    const f = load.trim().split(' ');
    out.load = [Number(f[0]), Number(f[1]), Number(f[2])];
  }
  const i1 = lines.findIndex((l) => l.trim() === 'VL_NET1');
  const i2 = lines.findIndex((l) => l.trim() === 'VL_NET2');
  if (i1 >= 0 && i2 > i1) {
    const a = netTotals(lines.slice(i1 + 1, i2));
    const b = netTotals(lines.slice(i2 + 1));
    if (a && b)
      out.net = { rxPerSec: Math.max(0, b.rx - a.rx), txPerSec: Math.max(0, b.tx - a.tx) };
  }
  return out;
}

// Received and sent bytes of every interface but loopback in one /proc/net/dev reading.
function netTotals(lines) {
  let rx = 0;
  let tx = 0;
  let seen = false;
  for (const l of lines) {
    const m = /^\s*([^:\s]+):\s*(.*)$/.exec(l);
    if (!m || m[1] === 'lo') continue;
    const f = m[2].trim().split(/\s+/).map(Number);
    if (f.length < 9 || !Number.isFinite(f[0]) || !Number.isFinite(f[8])) continue;
    rx += f[0];
    tx += f[8];
    seen = true;
  }
  return seen ? { rx, tx } : null;
}

export function fmtDuration(sec) {
  if (!Number.isFinite(sec)) return '';
  const d = Math.floor(sec / 86400);
  const h = Math.floor((sec % 86400) / 3600);
  const m = Math.floor((sec % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

// A host whose docker command cannot reach a daemon, or that has no docker command: the listing
// failed for that reason, not for one of the panel's.
const kDockerStopped =
  /Cannot connect to the Docker daemon|Is the docker daemon running|docker daemon is not running/i;
const kDockerAbsent =
  /docker: (command )?not found|docker: No such file or directory|"docker": executable file not found/i;

export function dockerDown(err) {
  const text = err && typeof err.message === 'string' ? err.message : '';
  if (kDockerStopped.test(text)) return 'stopped';
  if (kDockerAbsent.test(text)) return 'absent';
  return null;
}

export function DockerDown({ env, why, error }) {
  const where = isLocalEnv(env) ? 'this machine' : envName(env);
  return html`<div class="vl-empty-state vl-docker-down" role="status">
    <p class="vl-empty-title">${why === 'stopped' ? `Docker is not running on ${where}` : `Docker is not installed on ${where}`}</p>
    <div class="vl-muted">
      <p>${
        why === 'stopped'
          ? `The docker command is there, but no Docker daemon answers it, so there are no containers to list. Start Docker on ${where} and refresh, or pick another runtime above.`
          : 'There is no docker command, so there are no containers to list. Pick another runtime above, or another environment.'
      }</p>
      <p class="vl-mono vl-wrap-anywhere">${error.message}</p>
    </div>
  </div>`;
}
