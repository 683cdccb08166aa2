// Reading the remote browser's answers: one listing line per entry, kind:"name":size:mtime, the
// name escaped as a JSON string's content; the stat line's symbolic and octal modes.
const kLine = /^(dir|file):"((?:[^"\\]|\\.)*)":(\d+):(\d+)$/;

export function parseListing(text) {
  const rows = [];
  for (const line of String(text || '').split('\n')) {
    const m = kLine.exec(line);
    if (!m) continue;
    let name;
    try {
      name = JSON.parse(`"${m[2]}"`);
    } catch {
      continue;
    }
    rows.push({ kind: m[1], name, size: Number(m[3]), mtime: Number(m[4]) });
  }
  return sortRows(rows);
}

// The panel's own folder listing (name, isDir, size, modified as local "YYYY-MM-DD hh:mm:ss")
// as rows like the remote ones, folders first; entries that are not such objects are skipped.
export function localRows(entries) {
  const rows = [];
  for (const e of Array.isArray(entries) ? entries : []) {
    if (!e || typeof e !== 'object' || typeof e.name !== 'string') continue;
    rows.push({
      kind: e.isDir ? 'dir' : 'file',
      name: e.name,
      size: Number(e.size) || 0,
      modified: typeof e.modified === 'string' ? e.modified : '',
    });
  }
  return sortRows(rows);
}

function sortRows(rows) {
  return rows.sort((a, b) =>
    a.kind === b.kind ? a.name.localeCompare(b.name) : a.kind === 'dir' ? -1 : 1,
  );
}

// "-rw-r--r-- root root 644" → its parts.
export function parseStat(text) {
  const [perms, owner, group, octal] = String(text || '')
    .trim()
    .split(/\s+/);
  return { perms, owner, group, octal };
}

export function joinPath(dir, name) {
  return dir.endsWith('/') ? `${dir}${name}` : `${dir}/${name}`;
}

export function parentPath(dir) {
  const trimmed = dir.replace(/\/+$/, '');
  const i = trimmed.lastIndexOf('/');
  return i <= 0 ? '/' : trimmed.slice(0, i);
}
