// A finished run handed to the operations assistant: its statistics (and its comparison with the
// suite's baseline, when there is one) go as documents; the question holds only the panel's own
// words, the suite's name and the run's time.
import { getJSON, qs } from '/static/shell/api.js';
import { appendLine } from '/static/shell/console.js';
import { assistantAsk, assistantJsonDoc } from '/static/modules/assistant/ask.js';

export const kDocBudget = 120000;

// "20260101-101500123" as "2026-01-01 10:15"; any other stamp as it came.
export function runTime(stamp) {
  const m = /^(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})/.exec(String(stamp || ''));
  return m ? `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}` : String(stamp || '');
}

export function runQuestion(run, docs, baselineId) {
  let q = `Analyze load test run "${run.suite || run.script || run.id}" from ${runTime(run.timestamp)}`;
  if (run.verdict === 'passed') q += ', which passed its pass/fail criteria';
  else if (run.verdict === 'failed') q += ', which failed its pass/fail criteria';
  if (!run.complete) q += '. It was stopped before it finished';
  q += `. The attached ${docs[0].name} has its figures for each step`;
  const compared = docs.length > 1;
  if (compared)
    q += `, and ${docs[1].name} sets it against the suite's baseline run, ${baselineId}`;
  q += '.\n\n';
  q +=
    'What do the results say? Which steps are slow or failing, and how badly? Where is the bottleneck most likely to be: the target, something it depends on, or the load generator itself? ';
  if (compared)
    q += 'What got worse against the baseline, by how much, and what could explain it? ';
  q += 'What should I change or look into first? If the run looks healthy, say so plainly.';
  return q;
}

async function fetchText(path) {
  const res = await fetch(path, { credentials: 'same-origin' });
  return { ok: res.ok, status: res.status, text: res.ok ? await res.text() : '' };
}

// The question and documents of one run; fails when its statistics cannot be read.
export async function runRequest(run, baselines) {
  const stats = await fetchText(
    `/api/jmeter/report-files/${encodeURIComponent(run.id)}/report/statistics.json`,
  );
  if (!stats.ok) throw new Error(`its report has no statistics (${stats.status})`);
  const docs = [assistantJsonDoc(`${run.id} statistics.json`, stats.text, kDocBudget)];
  const base = run.suite ? (baselines || {})[run.suite] : '';
  let baselineId = '';
  if (base && base !== run.id) {
    const cmp = await fetchText(`/api/loadtest/compare${qs({ a: base, b: run.id })}`).catch(
      () => null,
    );
    if (cmp && cmp.ok) {
      docs.push(assistantJsonDoc(`${run.id} vs baseline.json`, cmp.text, kDocBudget));
      baselineId = base;
    }
  }
  return { question: runQuestion(run, docs, baselineId), docs };
}

// "Analyze with Assistant" on a past run.
export function analyzeRun(run, baselines) {
  return assistantAsk(
    runRequest(run, baselines).catch((err) => {
      appendLine(`Could not hand run ${run.id} to the assistant: ${err.message}`, 'err');
      return null;
    }),
  );
}

// The newest run with a report: the largest time stamp, else run id, compared as text.
export function newestWithReport(runs) {
  const key = (r) => r.timestamp || r.id;
  return (runs || [])
    .filter((r) => r.hasReport)
    .reduce((best, r) => (!best || key(r) > key(best) ? r : best), null);
}

// The page's provider for the assistant's widget.
export async function loadAssistantView(opts) {
  const runs = await getJSON('/api/jmeter/reports').catch(() => []);
  const run = newestWithReport(runs);
  if (!run) return null;
  if (opts && opts.docs === false) return { question: 'Analyze the newest load test run.' };
  const b = await getJSON('/api/loadtest/baseline').catch(() => ({}));
  return runRequest(run, (b && b.baselines) || {});
}
