// The assistant's answers as Preact nodes, from the small Markdown subset models write:
// paragraphs, headings, bullet and numbered lists, fenced code, inline code, bold and italic.
// Text is never read as HTML. A link of the form [Title](panel:id) or [Title](panel:id?query)
// becomes a button that opens that panel page; every other link stays plain text.
import { html } from '/static/shell/html.js';

// Title 1-80 characters without brackets or line breaks, id 1-20 lower-case letters, query at
// most 300 characters.
const kPanelLink = /^\[([^[\]\n\r]{1,80})\]\(panel:([a-z]{1,20})(\?[^\s()]{0,300})?\)/;
const kInline = /(`[^`\n]+`)|(\*\*[^*\n]+\*\*)|(\*[^*\n]+\*)|(\[[^\]\n]*\]\([^)\n]*\))/;

export function parsePanelLink(text) {
  const m = kPanelLink.exec(text);
  if (!m || m[0].length !== text.length) return null;
  const query = m[3] ? m[3].slice(1) : '';
  if (query.length > 300) return null;
  return { title: m[1], id: m[2], query };
}

function inline(text, onPanel, keyBase) {
  const out = [];
  let rest = text;
  let k = 0;
  while (rest.length > 0) {
    const m = kInline.exec(rest);
    if (!m) {
      out.push(rest);
      break;
    }
    if (m.index > 0) out.push(rest.slice(0, m.index));
    const tok = m[0];
    const key = `${keyBase}-${k++}`;
    if (m[1]) {
      out.push(html`<code key=${key}>${tok.slice(1, -1)}</code>`);
    } else if (m[2]) {
      out.push(html`<strong key=${key}>${inline(tok.slice(2, -2), onPanel, key)}</strong>`);
    } else if (m[3]) {
      out.push(html`<em key=${key}>${inline(tok.slice(1, -1), onPanel, key)}</em>`);
    } else {
      const link = parsePanelLink(tok);
      if (link && onPanel) {
        out.push(
          html`<button type="button" key=${key} class="vl-btn vl-btn-secondary vl-assistant-link"
            data-panel=${link.id} onClick=${() => onPanel(link)}>${link.title}</button>`,
        );
      } else {
        out.push(tok);
      }
    }
    rest = rest.slice(m.index + tok.length);
  }
  return out;
}

// The blocks of an answer. onPanel({id, query, title}) is called when a page button is used.
export function renderMarkdown(text, onPanel) {
  const lines = String(text || '')
    .replace(/\r\n?/g, '\n')
    .split('\n');
  const blocks = [];
  let para = [];
  let list = null;
  const flushPara = () => {
    if (para.length) {
      const key = `p${blocks.length}`;
      const parts = [];
      para.forEach((l, i) => {
        if (i > 0) parts.push(html`<br key=${`${key}-br${i}`} />`);
        parts.push(...inline(l, onPanel, `${key}-${i}`));
      });
      blocks.push(html`<p key=${key}>${parts}</p>`);
      para = [];
    }
  };
  const flushList = () => {
    if (list) {
      const key = `l${blocks.length}`;
      const items = list.items.map(
        (t, i) => html`<li key=${`${key}-${i}`}>${inline(t, onPanel, `${key}-${i}`)}</li>`,
      );
      blocks.push(
        list.ordered ? html`<ol key=${key}>${items}</ol>` : html`<ul key=${key}>${items}</ul>`,
      );
      list = null;
    }
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.trimStart().startsWith('```')) {
      flushPara();
      flushList();
      const code = [];
      i++;
      while (i < lines.length && !lines[i].trimStart().startsWith('```')) code.push(lines[i++]);
      blocks.push(
        html`<pre key=${`c${blocks.length}`} class="vl-assistant-code"><code>${code.join('\n')}</code></pre>`,
      );
      continue;
    }
    const heading = /^(#{1,4})\s+(.*)$/.exec(line);
    const bullet = /^\s*[-*]\s+(.*)$/.exec(line);
    const numbered = /^\s*\d+[.)]\s+(.*)$/.exec(line);
    if (line.trim() === '') {
      flushPara();
      flushList();
    } else if (heading) {
      flushPara();
      flushList();
      blocks.push(
        html`<p key=${`h${blocks.length}`} class="vl-assistant-heading"><strong>${inline(heading[2], onPanel, `h${blocks.length}`)}</strong></p>`,
      );
    } else if (bullet || numbered) {
      flushPara();
      const ordered = !bullet;
      if (list && list.ordered !== ordered) flushList();
      if (!list) list = { ordered, items: [] };
      list.items.push((bullet || numbered)[1]);
    } else {
      flushList();
      para.push(line);
    }
  }
  flushPara();
  flushList();
  return blocks;
}

// The address a page button opens: the panel's page ids as the application routes them.
const kRoutes = {
  overview: '/',
  briefing: '/dashboard',
  hostclean: '/disk-cleanup',
  actions: '/custom-actions',
  api: '/api-client',
  utilities: '/git',
  deploy: '/deployments',
  settings: '/environments',
  loadtests: '/load-tests',
  memwatch: '/memory',
};

export function panelPath(link) {
  const base = kRoutes[link.id] || `/${link.id}`;
  return link.query ? `${base}?${link.query}` : base;
}
