// A uPlot line chart of one metric: one line per label set over time. The chart follows the
// width of its box and is rebuilt when the data or the theme changes.
import uPlot from 'uplot';
import { useEffect, useRef } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { useStylesheet } from './style.js';

const kPalette = [
  '#2b6a84',
  '#c2410c',
  '#15803d',
  '#7c3aed',
  '#b91c1c',
  '#0369a1',
  '#a16207',
  '#be185d',
];

// [{label, points: [[unixSeconds, value], ...]}] -> uPlot's aligned columns.
export function alignSeries(series) {
  const xs = [...new Set(series.flatMap((s) => s.points.map((p) => p[0])))].sort((a, b) => a - b);
  const index = new Map(xs.map((x, i) => [x, i]));
  const cols = series.map((s) => {
    const col = new Array(xs.length).fill(null);
    for (const [x, y] of s.points) col[index.get(x)] = y;
    return col;
  });
  return [xs, ...cols];
}

function cssVar(name, fallback) {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

// With `elapsed` the x values are seconds since a start, and the axis reads them as such.
export function MetricChart({ series, title, height = 260, elapsed = false }) {
  useStylesheet('/static/vendor/uplot/uPlot.min.css');
  const box = useRef(null);
  useEffect(() => {
    const el = box.current;
    if (!el || series.length === 0) return undefined;
    let plot = null;
    const build = () => {
      if (plot) plot.destroy();
      const text = cssVar('--vl-text-muted', '#5a6676');
      const grid = cssVar('--vl-border', '#d8dee5');
      const axis = {
        stroke: text,
        grid: { stroke: grid, width: 1 },
        ticks: { stroke: grid, width: 1 },
      };
      plot = new uPlot(
        {
          width: Math.max(el.clientWidth, 200),
          height,
          legend: { show: series.length > 1 || !!series[0].label },
          scales: { x: { time: !elapsed } },
          axes: [
            elapsed ? { ...axis, values: (u, splits) => splits.map((v) => `${v}s`) } : axis,
            { ...axis, size: 60 },
          ],
          series: [
            {},
            ...series.map((s, i) => ({
              label: s.label || 'value',
              stroke: kPalette[i % kPalette.length],
              width: 2,
              spanGaps: true,
              points: { size: 5 },
            })),
          ],
        },
        alignSeries(series),
        el,
      );
    };
    build();
    const ro = new ResizeObserver(
      () => plot && plot.setSize({ width: Math.max(el.clientWidth, 200), height }),
    );
    ro.observe(el);
    // The axes take the theme's colours: a theme switch rebuilds the chart.
    const mo = new MutationObserver(build);
    mo.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    return () => {
      ro.disconnect();
      mo.disconnect();
      if (plot) plot.destroy();
    };
  }, [series, height, elapsed]);
  return html`<figure class="vl-metric-chart">
    <div ref=${box} class="vl-metric-chart-box" role="img" aria-label=${title}></div>
    <figcaption class="vl-sr-only">${title}</figcaption>
  </figure>`;
}
