// Browser test of the Assistant page against a real panel process, whose hosted model is a
// loopback fake of the Messages API (VL_ASSISTANT_BASE_URL).
//
//   node tests/e2e/assistant.test.mjs <path to the velmora binary>
//
// An administrator sets the assistant up, asks a question, watches a tool step and the answer's
// deltas arrive, sees an HTML tag in the answer stay text, and follows a page button to the
// Services page with the environment chosen; a viewer whose persona lacks the feature sees no
// Assistant in the navigation. Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const kKey = 'sk-e2e-secret-key';

function sse(type, data) {
  return `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
}

// Answers each model request with the next script: a list of event texts sent with a pause
// between them, so the page shows them arriving.
function startFakeModel(scripts, seen) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => {
      body += c;
    });
    req.on('end', async () => {
      // The settings form asks for the model list; that is no chat turn.
      if (req.method === 'GET' && req.url.startsWith('/v1/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [], has_more: false }));
        return;
      }
      seen.push({ headers: req.headers, body });
      const events = scripts.shift();
      if (!events) {
        res.writeHead(500, { 'Content-Type': 'text/plain' });
        res.end('no scripted answer');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      for (const e of events) {
        res.write(e);
        await new Promise((r) => setTimeout(r, 1000));
      }
      res.end();
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function signIn(browser, base, user, password, heading, where = '/assistant') {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  await signInAt(page, `${base}${where}`, user, password);
  await page.getByRole('heading', { level: 1, name: heading }).waitFor();
  return page;
}

// A turn whose model proposes a shell command, then says so.
function proposalTurn(command) {
  return [
    [
      sse('content_block_start', {
        index: 0,
        content_block: { type: 'tool_use', id: `tu-${command}`, name: 'run_shell' },
      }),
      sse('content_block_delta', {
        index: 0,
        delta: { type: 'input_json_delta', partial_json: JSON.stringify({ command }) },
      }),
      sse('content_block_stop', { index: 0 }),
      sse('message_delta', { delta: { stop_reason: 'tool_use' } }),
      sse('message_stop', {}),
    ],
    [
      sse('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
      sse('content_block_delta', {
        index: 0,
        delta: { type: 'text_delta', text: `I proposed: ${command}.` },
      }),
      sse('message_stop', {}),
    ],
  ];
}

runTest('assistant page', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const seen = [];
  const text = (s) =>
    sse('content_block_delta', { index: 0, delta: { type: 'text_delta', text: s } });
  const model = await startFakeModel(
    [
      [
        sse('message_start', { message: { usage: { input_tokens: 12, output_tokens: 1 } } }),
        sse('content_block_start', {
          index: 0,
          content_block: { type: 'tool_use', id: 'tu1', name: 'list_environments' },
        }),
        sse('message_delta', { delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 4 } }),
        sse('message_stop', {}),
      ],
      [
        sse('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
        text('**prod** is the only environment. '),
        text('Open [Services](panel:services?env=prod) to see it. '),
        text('Raw: <img src=x onerror="window.__pwned=1"> [elsewhere](https://example.com)'),
        sse('message_stop', {}),
      ],
      ...proposalTurn('echo confirmed'),
      ...proposalTurn('echo dismissed'),
    ],
    seen,
  );
  const dataDir = tempDir('velmora-e2e-assistant-');
  const adminPw = addUser(t.binary, dataDir, 'alice', 'admin', 'devops');
  const viewerPw = addUser(t.binary, dataDir, 'dana', 'viewer', 'dba');
  const panel = await startPanel(t.binary, dataDir, {
    VL_ASSISTANT_BASE_URL: `http://127.0.0.1:${model.address().port}`,
  });
  t.panels.push(panel);
  const browser = await launchBrowser();
  try {
    const page = await signIn(browser, panel.base, 'alice', adminPw, 'Assistant');
    const problems = [];
    // A container list the landing page asked for can answer after this point; on a machine
    // without Docker (500) or without its daemon (503) it fails as it would for anyone.
    watchProblems(page, problems, [
      { path: '/api/actions/run', status: 500 },
      { path: '/api/actions/run', status: 503 },
    ]);
    const shoot = (p, name) =>
      p.screenshot({ path: path.join(shots, `assistant-${name}.png`), fullPage: true });

    // Set it up.
    await page.getByText('The assistant is not set up yet').waitFor();
    await page.getByRole('tab', { name: 'Settings' }).click();
    const settings = page.getByTestId('assistant-settings');
    await settings.getByLabel('Assistant enabled').check();
    await settings.getByLabel('Offer proposing shell commands (run_shell)').check();
    await settings.getByTestId('assistant-api-key').fill(kKey);
    await shoot(page, 'settings');
    await settings.getByRole('button', { name: 'Save settings' }).click();
    await settings.getByText('A key is saved; leave blank to keep it.').waitFor();
    check(!(await page.content()).includes(kKey), 'the saved key is on the page');

    // Ask, and watch the step and the deltas arrive.
    await page.getByRole('tab', { name: 'Chat' }).click();
    await page.getByTestId('assistant-input').fill('Which environments do we have?');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await page.locator('[data-testid="assistant-step"][data-tool="list_environments"]').waitFor();
    const answer = page.getByTestId('assistant-answer');
    await answer.filter({ hasText: 'is the only environment' }).waitFor();
    const partial = await answer.textContent();
    await shoot(page, 'streaming');
    await answer.filter({ hasText: 'elsewhere' }).waitFor();
    // The chat with its answer fits the window at 1366 and 800 pixels.
    for (const [width, height] of [
      [1366, 768],
      [800, 900],
    ]) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(200);
      const over = await page.evaluate(
        () => document.documentElement.scrollWidth - window.innerWidth,
      );
      check(over <= 0, `the chat at ${width}x${height} scrolls sideways by ${over} px`);
      await shoot(page, `chat-${width}x${height}`);
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    check(!partial.includes('elsewhere'), 'the answer arrived in one piece, not as deltas');
    await shoot(page, 'answered');
    check((await answer.locator('img').count()) === 0, 'the answer made an image element');
    check(
      (await answer.textContent()).includes('<img src=x onerror='),
      'the tag is not shown as text',
    );
    check((await answer.locator('a').count()) === 0, 'an outside link became clickable');
    check((await answer.locator('strong').textContent()) === 'prod', 'bold text is not bold');
    check(!(await page.evaluate(() => window.__pwned)), 'the answer ran script');
    check(seen.length === 2, `the model was asked ${seen.length} times`);
    check(seen[0].headers['x-api-key'] === kKey, 'the model did not get the saved key');
    check(seen[1].body.includes('"tool_result"'), 'the tool result did not reach the model');

    // The link rules, on the page's own reader.
    const rules = await page.evaluate(async () => {
      const { parsePanelLink } = await import('/static/modules/assistant/markdown.js');
      const cases = [
        ['[Services](panel:services?env=prod&service=api)', true],
        ['[Overview](panel:overview)', true],
        [`[${'t'.repeat(80)}](panel:status)`, true],
        [`[${'t'.repeat(81)}](panel:status)`, false],
        ['[](panel:status)', false],
        ['[a[b]](panel:status)', false],
        ['[x](panel:Status)', false],
        [`[x](panel:${'a'.repeat(21)})`, false],
        [`[x](panel:services?${'q'.repeat(300)})`, true],
        [`[x](panel:services?${'q'.repeat(301)})`, false],
        ['[x](https://example.com)', false],
        ['[x](javascript:alert(1))', false],
      ];
      return cases.filter(([text, ok]) => (parsePanelLink(text) !== null) !== ok).map(([t]) => t);
    });
    check(rules.length === 0, `link rules broken for: ${rules.join(' | ')}`);

    check(problems.length === 0, `problems on the assistant page:\n${problems.join('\n')}`);

    // Follow the page button (the Services page then reads an environment this panel lacks).
    await answer.getByRole('button', { name: 'Services' }).click();
    await page.waitForURL(
      (u) => u.pathname === '/services' && u.searchParams.get('env') === 'prod',
    );
    await page.getByRole('heading', { level: 1, name: 'Services' }).waitFor();
    await shoot(page, 'followed');

    // Proposals: one confirmed, one dismissed; their outcomes stay with the saved chat.
    problems.length = 0;
    await page.goto(`${panel.base}/assistant`, { waitUntil: 'load' });
    await page.getByTestId('assistant-input').waitFor();
    const propose = async (question) => {
      await page.getByTestId('assistant-input').fill(question);
      await page.getByRole('button', { name: 'Send', exact: true }).click();
    };
    await propose('Say hello on the host');
    const first = page.getByTestId('assistant-proposal').first();
    await first.waitFor();
    check(
      (await first.getByTestId('assistant-proposal-args').textContent()).includes('echo confirmed'),
      'the card does not show the command',
    );
    await first.getByRole('button', { name: 'Confirm', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Run this action?' });
    await dialog.waitFor();
    check(
      await dialog
        .getByRole('button', { name: 'Cancel' })
        .evaluate((b) => b === document.activeElement),
      'Cancel is not focused in the confirmation',
    );
    await shoot(page, 'proposal');
    await dialog.getByRole('button', { name: 'Run it' }).click();
    const outcome = first.getByTestId('assistant-outcome');
    await outcome
      .filter({ hasText: 'Confirmed: Run a shell command on the panel host.' })
      .waitFor();
    await outcome.locator('pre, code').first().waitFor();
    check((await outcome.textContent()).includes('confirmed'), 'the output is not shown');
    await propose('And once more');
    const second = page.getByTestId('assistant-proposal').nth(1);
    await second.waitFor();
    await second.getByRole('button', { name: 'Dismiss' }).click();
    await second
      .getByTestId('assistant-outcome')
      .filter({ hasText: 'Dismissed: Run a shell command on the panel host. It was not run.' })
      .waitFor();
    await shoot(page, 'outcomes');

    // Reload and reopen the chat from the saved list, rename it, delete it.
    await page.reload({ waitUntil: 'load' });
    const saved = page.getByTestId('assistant-saved');
    const entry = saved.getByTestId('assistant-saved-chat').first();
    await entry.getByRole('button', { name: 'Say hello on the host' }).click();
    await page
      .getByTestId('assistant-answer')
      .filter({ hasText: 'Dismissed: Run a shell command on the panel host.' })
      .waitFor();
    await page
      .getByTestId('assistant-answer')
      .filter({ hasText: 'Confirmed: Run a shell' })
      .waitFor();
    await shoot(page, 'reopened');
    await entry.getByRole('button', { name: 'Rename' }).click();
    const renameBox = page.getByRole('dialog', { name: 'Rename chat' });
    await renameBox.getByLabel('Title').fill('Greeting the host');
    await renameBox.getByRole('button', { name: 'Save' }).click();
    await saved.getByRole('button', { name: 'Greeting the host' }).waitFor();
    await shoot(page, 'renamed');
    await entry.getByRole('button', { name: 'Delete' }).click();
    const del = page.getByRole('dialog', { name: 'Delete chat?' });
    check(
      await del
        .getByRole('button', { name: 'Cancel' })
        .evaluate((b) => b === document.activeElement),
      'Cancel is not focused before a delete',
    );
    await del.getByRole('button', { name: 'Delete' }).click();
    await saved.getByRole('button', { name: 'Greeting the host' }).waitFor({ state: 'detached' });
    check(
      (await saved.getByTestId('assistant-saved-chat').count()) === 1,
      'the other chat went too',
    );
    await shoot(page, 'deleted');
    check(
      problems.length === 0,
      `problems with proposals and saved chats:\n${problems.join('\n')}`,
    );

    // A viewer whose persona lacks the feature sees no Assistant.
    const viewer = await signIn(browser, panel.base, 'dana', viewerPw, 'Overview', '/');
    check(
      (await viewer.getByRole('navigation').getByRole('link', { name: 'Assistant' }).count()) === 0,
      'the viewer is offered the Assistant',
    );
    await shoot(viewer, 'viewer');
  } finally {
    await browser.close();
    model.close();
  }
});
