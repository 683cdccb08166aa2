// Sending a file to an environment: one multipart request below 16 MiB, otherwise numbered
// chunks sent `parallel` at a time, each retried after 1, 2 and 4 s when the panel answers 5xx
// or 409 or cannot be reached; a failed or cancelled chunked upload is aborted on the server.
import { ApiError, postJSON, qs } from '/static/shell/api.js';

export const kChunkThreshold = 16 * 1048576;
export const kRetryDelays = [1000, 2000, 4000];

// One request through XMLHttpRequest, which reports upload progress. Resolves with the parsed
// answer; rejects with an ApiError carrying the server's sentence (status 0: no answer).
function send(method, url, body, { onProgress, signal } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, url);
    xhr.setRequestHeader('Accept', 'application/json');
    if (onProgress) xhr.upload.onprogress = (e) => onProgress(e.loaded);
    xhr.onload = () => {
      let data = null;
      try {
        data = xhr.responseText ? JSON.parse(xhr.responseText) : null;
      } catch {
        data = null;
      }
      if (xhr.status >= 200 && xhr.status < 300) return resolve(data);
      const text = data && typeof data.error === 'string' ? data.error : xhr.responseText.trim();
      return reject(
        new ApiError(text || `The request failed (HTTP ${xhr.status}).`, xhr.status, data),
      );
    };
    xhr.onerror = () => reject(new ApiError('The panel did not answer.', 0, null));
    xhr.onabort = () => reject(new DOMException('cancelled', 'AbortError'));
    if (signal) {
      if (signal.aborted) return xhr.abort();
      signal.addEventListener('abort', () => xhr.abort(), { once: true });
    }
    xhr.send(body);
    return undefined;
  });
}

export function retryable(err) {
  if (!(err instanceof ApiError)) return false;
  return err.status === 0 || err.status === 409 || err.status >= 500;
}

const sleep = (ms, signal) =>
  new Promise((resolve, reject) => {
    const t = setTimeout(resolve, ms);
    if (signal)
      signal.addEventListener(
        'abort',
        () => {
          clearTimeout(t);
          reject(new DOMException('cancelled', 'AbortError'));
        },
        { once: true },
      );
  });

// The form parts in the order the server reads them: the environment and path before the file.
function singleUpload({ file, envId, path, onProgress, signal }) {
  const form = new FormData();
  form.append('envId', envId);
  form.append('path', path);
  form.append('file', file, file.name);
  return send('POST', `/api/files/upload${qs({ envId })}`, form, { onProgress, signal });
}

// Uploads `file` to `path` on environment `envId` ("local" for the panel's machine); onProgress
// gets the bytes sent so far. Resolves with the server's answer ({path, message}).
export async function uploadFile({ file, envId, path, onProgress = () => {}, signal }) {
  if (file.size < kChunkThreshold) return singleUpload({ file, envId, path, onProgress, signal });
  const init = await postJSON(
    '/api/files/upload/init',
    { envId, path, size: file.size },
    { signal },
  );
  if (init.fallback) return singleUpload({ file, envId, path, onProgress, signal });
  const { id, chunkSize, chunks } = init;
  const parallel = Math.max(1, Math.min(init.parallel || 1, chunks));
  const sent = new Array(chunks).fill(0);
  const report = () => onProgress(sent.reduce((a, b) => a + b, 0));
  let next = 0;
  const sendChunk = async (index) => {
    const blob = file.slice(index * chunkSize, Math.min(file.size, (index + 1) * chunkSize));
    const url = `/api/files/upload/chunk${qs({ envId, id, index })}`;
    for (let attempt = 0; ; attempt += 1) {
      try {
        await send('PUT', url, blob, {
          signal,
          onProgress: (n) => {
            sent[index] = n;
            report();
          },
        });
        sent[index] = blob.size;
        report();
        return;
      } catch (err) {
        sent[index] = 0;
        if (attempt >= kRetryDelays.length || !retryable(err)) throw err;
        await sleep(kRetryDelays[attempt], signal);
      }
    }
  };
  const worker = async () => {
    while (next < chunks) {
      const index = next;
      next += 1;
      await sendChunk(index);
    }
  };
  try {
    await Promise.all(Array.from({ length: parallel }, worker));
    return await postJSON('/api/files/upload/complete', { id }, { signal });
  } catch (err) {
    // The temporary file goes with the upload; the abort's own failure changes nothing.
    postJSON('/api/files/upload/abort', { id }).catch(() => {});
    throw err;
  }
}
