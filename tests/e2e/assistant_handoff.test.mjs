// Browser test of pages handing the operations assistant a question with documents, against a
// real panel whose hosted model is a loopback fake that records what it was sent, nginx on
// loopback as a load-test target, and a node process of this machine as a Memory row.
//
//   node tests/e2e/assistant_handoff.test.mjs <path to the velmora binary>
//
// Before the assistant is set up, neither the Memory page's "Ask" and "Analyze with Assistant"
// nor the past runs' "Analyze with Assistant" is offered. Once it is, "Ask" on the process's
// row opens the assistant's drawer and the model gets the process document and the question,
// whose text holds none of the row's figures; "Analyze with Assistant" on a finished run with a
// baseline sends its statistics and its comparison with the baseline as documents.
// Screenshots go to e2e-screenshots/ in the build folder.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const services = path.resolve(here, '../services');
const kPreamble = '\n\nThe operator attached the following document(s).';

function sse(type, data) {
  return `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
}

// Every chat turn is answered with one short text; the turns' request bodies are kept.
function startFakeModel(seen) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => {
      body += c;
    });
    req.on('end', () => {
      if (req.method === 'GET' && req.url.startsWith('/v1/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [], has_more: false }));
        return;
      }
      seen.push(JSON.parse(body));
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.end(
        sse('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }) +
          sse('content_block_delta', {
            index: 0,
            delta: { type: 'text_delta', text: 'Read it.' },
          }) +
          sse('message_stop', {}),
      );
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The question and the documents of the newest turn the model was sent.
function lastTurn(seen) {
  const body = seen[seen.length - 1];
  const user = body.messages.filter((m) => m.role === 'user').pop();
  const text =
    typeof user.content === 'string'
      ? user.content
      : user.content
          .filter((c) => c.type === 'text')
          .map((c) => c.text)
          .join('\n');
  const cut = text.indexOf(kPreamble);
  return {
    question: cut >= 0 ? text.slice(0, cut) : text,
    docs: cut >= 0 ? text.slice(cut) : '',
  };
}

async function waitFor(what, fn, ms = 60_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`timed out waiting for ${what}`);
}

runTest('assistant hand-off from pages', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const shoot = (p, name) =>
    p.screenshot({ path: path.join(shots, `assistant-handoff-${name}.png`), fullPage: true });
  const nginxDir = tempDir('velmora-e2e-handoff-nginx-');
  const ports = execFileSync(path.join(services, 'nginx.sh'), ['start', nginxDir], {
    encoding: 'utf8',
  });
  const target = `http://127.0.0.1:${ports.trim().split(/\s+/)[0]}`;
  const proc = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000);'], { stdio: 'ignore' });
  const seen = [];
  const model = await startFakeModel(seen);
  const browser = await launchBrowser();
  try {
    const dataDir = tempDir('velmora-e2e-handoff-');
    mkdirSync(path.join(dataDir, 'config'), { recursive: true });
    writeFileSync(
      path.join(dataDir, 'config', 'environments.json'),
      JSON.stringify([{ id: 'local', name: 'This machine', type: 'linux', host: 'localhost' }]),
    );
    const password = addUser(t.binary, dataDir, 'alice', 'admin', 'devops');
    const panel = await startPanel(t.binary, dataDir, {
      VL_ASSISTANT_BASE_URL: `http://127.0.0.1:${model.address().port}`,
    });
    t.panels.push(panel);
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    const problems = [];
    watchProblems(page, problems);
    await page.goto(`${panel.base}/memory?env=local`, { waitUntil: 'load' });
    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Memory' }).waitFor();
    const api = async (method, url, body) =>
      page.evaluate(
        async ([m, u, b]) => {
          const res = await fetch(u, {
            method: m,
            headers: { 'Content-Type': 'application/json' },
            body: b === undefined ? undefined : JSON.stringify(b),
          });
          return { status: res.status, body: await res.json().catch(() => null) };
        },
        [method, url, body],
      );

    // Two finished runs of one suite, the first the baseline.
    const saved = await api('POST', '/api/loadtest/suites', [
      {
        name: 'Shop',
        baseUrl: target,
        steps: [{ name: 'Home', method: 'GET', url: '/200' }],
        load: { users: 1, loops: 3 },
      },
    ]);
    check(saved.status === 200, `saving the suite: ${JSON.stringify(saved)}`);
    const runOnce = async () => {
      const r = await api('POST', '/api/loadtest/run', { suite: 'Shop' });
      check(r.status === 200, `starting a run: ${JSON.stringify(r)}`);
      await waitFor('the run to end', async () => {
        const s = await api('GET', '/api/jmeter/status');
        const run = (s.body.runs || []).find((x) => x.id === r.body.run_id);
        return run && run.status !== 'running' && run.hasReport;
      });
      return r.body.run_id;
    };
    const first = await runOnce();
    check(
      (await api('POST', '/api/loadtest/baseline', { suite: 'Shop', run: first })).status === 200,
      'setting the baseline',
    );
    const second = await runOnce();

    // Not set up: no button hands anything over.
    const row = page.locator(`tr[data-pid="${proc.pid}"]`);
    await page.getByLabel('Filter').fill(String(proc.pid));
    await row.waitFor();
    check((await row.getByRole('button', { name: 'Ask' }).count()) === 0, 'Ask without assistant');
    check(
      (await page.getByRole('button', { name: 'Analyze with Assistant' }).count()) === 0,
      'the Memory page offers the assistant before it is set up',
    );
    await page.goto(`${panel.base}/load-tests`, { waitUntil: 'load' });
    await page.getByTestId('past-runs').locator(`tr[data-run="${second}"]`).waitFor();
    check(
      (await page.getByRole('button', { name: 'Analyze with Assistant' }).count()) === 0,
      'the past runs offer the assistant before it is set up',
    );
    check(
      (await page.getByTestId('assistant-launch').count()) === 0,
      'the widget mounted without a set-up assistant',
    );

    // Set it up; the widget mounts on the next page load.
    const cfg = await api('GET', '/api/assistant/config');
    const put = await api('POST', '/api/assistant/config', {
      ...cfg.body,
      enabled: true,
      apiKey: 'sk-e2e-handoff',
    });
    check(put.status === 200, `setting the assistant up: ${JSON.stringify(put)}`);

    await page.goto(`${panel.base}/memory?env=local`, { waitUntil: 'load' });
    await page.getByTestId('assistant-launch').waitFor();
    await page.getByLabel('Filter').fill(String(proc.pid));
    await row.getByRole('button', { name: 'Ask' }).click();
    const drawer = page.getByTestId('assistant-drawer');
    await drawer.getByTestId('assistant-answer').filter({ hasText: 'Read it.' }).waitFor();
    await drawer.getByText(`Attached: process ${proc.pid}.txt`).waitFor();
    await shoot(page, 'memory-ask');
    let turn = lastTurn(seen);
    check(
      turn.question.startsWith(
        'On environment "This machine" (localhost), tell me about the process',
      ) && turn.question.includes(`the attached process ${proc.pid}.txt, a snapshot taken `),
      `the question: ${turn.question}`,
    );
    const figure = /memory: ([\d.]+ (MB|GB))/.exec(turn.docs);
    check(
      figure &&
        turn.docs.includes(`<document name="process ${proc.pid}.txt">`) &&
        turn.docs.includes(`pid: ${proc.pid}`) &&
        turn.docs.includes('program: node'),
      `the process document: ${turn.docs}`,
    );
    for (const word of [figure[1], ' MB', ' GB', '%', 'program: ']) {
      check(!turn.question.includes(word), `the question carries "${word}": ${turn.question}`);
    }

    // The section's own hand-off: the whole reading as one document.
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Analyze with Assistant' }).click();
    await waitFor('the memory reading turn', () => seen.length === 2);
    turn = lastTurn(seen);
    check(
      turn.question.startsWith('Analyse the memory on environment "This machine" (localhost)'),
      `the reading question: ${turn.question}`,
    );
    check(
      turn.docs.includes('<document name="memory reading.txt">') &&
        turn.docs.includes('BY PROGRAM, every copy added up:') &&
        !turn.question.includes('BY PROGRAM'),
      `the reading document: ${turn.docs.slice(0, 400)}`,
    );

    // A finished run, with its statistics and its comparison with the baseline.
    await page.goto(`${panel.base}/load-tests`, { waitUntil: 'load' });
    const runRow = page.getByTestId('past-runs').locator(`tr[data-run="${second}"]`);
    await runRow.getByRole('button', { name: 'Analyze with Assistant' }).click();
    await waitFor('the run turn', () => seen.length === 3);
    await page
      .getByTestId('assistant-drawer')
      .getByText(`Attached: ${second} statistics.json, ${second} vs baseline.json`)
      .waitFor();
    await shoot(page, 'run-analyze');
    turn = lastTurn(seen);
    check(
      turn.question.startsWith('Analyze load test run "Shop" from ') &&
        turn.question.includes(`sets it against the suite's baseline run, ${first}.`) &&
        turn.question.endsWith('If the run looks healthy, say so plainly.') &&
        !turn.question.includes('{'),
      `the run question: ${turn.question}`,
    );
    check(
      turn.docs.includes(`<document name="${second} statistics.json">\n{`) &&
        turn.docs.includes(`<document name="${second} vs baseline.json">\n{`),
      `the run documents: ${turn.docs.slice(0, 300)}`,
    );
    check(problems.length === 0, `problems on the pages:\n${problems.join('\n')}`);
  } finally {
    await browser.close();
    model.close();
    proc.kill('SIGKILL');
    execFileSync(path.join(services, 'nginx.sh'), ['stop', nginxDir]);
  }
});
