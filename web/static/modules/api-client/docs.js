// The workbench's documents on the server: each is read and saved whole, guarded by its ETag.
// A save over a newer copy comes back as a conflict holding the server's current document.
import { ApiError } from '/static/shell/api.js';

export class Conflict extends Error {
  constructor(message, current, etag) {
    super(message);
    this.name = 'Conflict';
    this.current = current;
    this.etag = etag;
  }
}

async function sentence(res) {
  const text = (await res.text().catch(() => '')).trim();
  try {
    const data = JSON.parse(text);
    if (data && typeof data.error === 'string') return { message: data.error, data };
  } catch {
    // plain text
  }
  return { message: text || `The request failed (HTTP ${res.status}).`, data: null };
}

// {data, etag} of /api/apiclient/<name>.
export async function readDoc(name) {
  let res;
  try {
    res = await fetch(`/api/apiclient/${name}`, { credentials: 'same-origin' });
  } catch {
    throw new ApiError('The panel did not answer. Check that it is still running.', 0, null);
  }
  if (!res.ok) {
    const { message, data } = await sentence(res);
    throw new ApiError(message, res.status, data);
  }
  return { data: await res.json(), etag: res.headers.get('ETag') || '' };
}

// Saves the document; `etag` is the one last read ("" saves whatever is stored). Resolves with
// the new ETag, rejects with a Conflict when someone saved in between.
export async function saveDoc(name, data, etag) {
  const headers = { 'Content-Type': 'application/json' };
  if (etag) headers['If-Match'] = etag;
  let res;
  try {
    res = await fetch(`/api/apiclient/${name}`, {
      method: 'POST',
      credentials: 'same-origin',
      headers,
      body: JSON.stringify(data),
    });
  } catch {
    throw new ApiError('The panel did not answer. Check that it is still running.', 0, null);
  }
  if (res.status === 409) {
    const { message, data: body } = await sentence(res);
    throw new Conflict(message, body ? body.current : null, body ? body.etag : '');
  }
  if (!res.ok) {
    const { message, data: body } = await sentence(res);
    throw new ApiError(message, res.status, body);
  }
  const answer = await res.json();
  return answer.etag || res.headers.get('ETag') || '';
}

// Fills {{name}} from the first table that holds the name; unknown names stay as written.
export function fillVars(text, tables) {
  return String(text || '').replace(/\{\{([^{}]+)\}\}/g, (whole, name) => {
    const key = name.trim();
    for (const t of tables) if (t && Object.hasOwn(t, key)) return String(t[key]);
    return whole;
  });
}
