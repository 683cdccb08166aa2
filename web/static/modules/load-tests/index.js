// Load tests: the built-in engine's suites (run, watch, past runs, exports, the suite editor)
// and the JMeter runner, on one page with a tab each.
import { useState } from 'preact/hooks';
import { confirmLeave } from '/static/shell/router.js';
import { html } from '/static/shell/html.js';
import { Page, Tabs } from '/static/shell/ui.js';
import { SuitesTab, EditorTab } from '/static/modules/load-tests/suites/suites.js';
import { JMeterTab } from '/static/modules/load-tests/jmeter/jmeter.js';

// What the assistant's widget offers on this page: the newest run with a report.
export { loadAssistantView } from '/static/modules/load-tests/assistant.js';

const kTabs = [
  { id: 'run', label: 'Run' },
  { id: 'editor', label: 'Suites' },
  { id: 'jmeter', label: 'JMeter' },
];

export default function LoadTests() {
  const [tab, setTab] = useState('run');
  return html`<${Page} title="Load tests" wide=${true}>
    <${Tabs} tabs=${kTabs} value=${tab} onChange=${(t) => t !== tab && confirmLeave() && setTab(t)} label="Load tests" />
    ${tab === 'run' ? html`<${SuitesTab} />` : null}
    ${tab === 'editor' ? html`<${EditorTab} />` : null}
    ${tab === 'jmeter' ? html`<${JMeterTab} />` : null}
  <//>`;
}
