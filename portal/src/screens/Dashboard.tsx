import { useMemo, useState } from 'react';
import ChartView, { kColors, kPalette } from '../components/ChartView';
import TimeRangeBar, { type TimeRangeControl } from '../components/TimeRangeBar';
import { rangeBounds } from '../lib/timerange';
import {
  applyDashboardFilter,
  connectorLabel,
  countByVerdict,
  distinct,
  identityLabel,
  perMinute,
  topCounts,
  type AuditEntry,
} from '../lib/audit';

interface Props {
  entries: AuditEntry[];
  timeRange: TimeRangeControl;
  onVerdict: (verdict: string) => void;
}

const minuteLabel = (ms: number) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

export default function Dashboard({ entries, timeRange, onVerdict }: Props) {
  const [connector, setConnector] = useState('');
  const [identity, setIdentity] = useState('');
  const shown = useMemo(() => applyDashboardFilter(entries, { connector, identity }), [entries, connector, identity]);
  const counts = countByVerdict(shown);
  const bounds = useMemo(() => rangeBounds(timeRange.range), [timeRange.range]);
  const charts = useMemo(() => {
    const minutes = perMinute(shown, bounds);
    const labels = minutes.map((m) => minuteLabel(m.minute));
    const identities = topCounts(shown, identityLabel, 8);
    const tools = topCounts(shown, (e) => e.tool || '—', 10);
    const c = countByVerdict(shown);
    return {
      states: {
        labels,
        datasets: [
          { label: 'allowed', data: minutes.map((m) => m.allowed), backgroundColor: kColors.allowed, stack: 's' },
          { label: 'blocked', data: minutes.map((m) => m.blocked), backgroundColor: kColors.blocked, stack: 's' },
          { label: 'error', data: minutes.map((m) => m.error), backgroundColor: kColors.error, stack: 's' },
        ],
      },
      mix: {
        labels: ['allowed', 'blocked', 'error'],
        datasets: [{ data: [c.allowed, c.blocked, c.error], backgroundColor: [kColors.allowed, kColors.blocked, kColors.error] }],
      },
      identities: {
        labels: identities.map((i) => i.label),
        datasets: [{ label: 'calls', data: identities.map((i) => i.count), backgroundColor: kPalette }],
      },
      latency: {
        labels,
        datasets: [
          {
            label: 'average ms',
            data: minutes.map((m) => (m.calls ? Math.round((m.latencySum / m.calls) * 10) / 10 : null)),
            borderColor: kColors.blue,
            backgroundColor: 'rgba(91, 156, 240, 0.2)',
            fill: true,
            tension: 0.25,
            pointRadius: 2,
            spanGaps: true,
          },
        ],
      },
      tools: {
        labels: tools.map((t) => t.label),
        datasets: [{ label: 'calls', data: tools.map((t) => t.count), backgroundColor: kColors.violet }],
      },
    };
  }, [shown, bounds]);

  const reset = () => {
    setConnector('');
    setIdentity('');
    timeRange.onRealtime();
  };
  const counters = [
    { label: 'Total', value: counts.total, verdict: '', cls: 'total' },
    { label: 'Allowed', value: counts.allowed, verdict: 'allowed', cls: 'allowed' },
    { label: 'Blocked', value: counts.blocked, verdict: 'blocked', cls: 'blocked' },
    { label: 'Error', value: counts.error, verdict: 'error', cls: 'error' },
  ];

  return (
    <section aria-labelledby="dashboard-title">
      <h2 id="dashboard-title">Dashboard</h2>
      <div className="panel">
        <h3>Dashboard filters</h3>
        <div className="filters">
          <label>
            Connector
            <select value={connector} onChange={(e) => setConnector(e.target.value)}>
              <option value="">All connectors</option>
              {distinct(entries, connectorLabel).map((c) => (
                <option key={c} value={c}>
                  {c}
                </option>
              ))}
            </select>
          </label>
          <label>
            Identity
            <select value={identity} onChange={(e) => setIdentity(e.target.value)}>
              <option value="">All identities</option>
              {distinct(entries, identityLabel).map((i) => (
                <option key={i} value={i}>
                  {i}
                </option>
              ))}
            </select>
          </label>
          <TimeRangeBar {...timeRange} />
          <button type="button" onClick={reset}>
            Reset
          </button>
        </div>
      </div>
      <div className="counters">
        {counters.map((c) => (
          <button key={c.label} type="button" className={`counter ${c.cls}`} onClick={() => onVerdict(c.verdict)}>
            <span className="counter-label">{c.label}</span>
            <span className="counter-value" data-testid={`counter-${c.cls}`}>
              {c.value}
            </span>
          </button>
        ))}
      </div>
      <div className="chart-grid">
        <div className="panel wide">
          <h3>Executions by state</h3>
          <ChartView
            type="bar"
            data={charts.states}
            label="Executions per minute by verdict"
            options={{ scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } } } }}
          />
        </div>
        <div className="panel">
          <h3>Verdict mix</h3>
          <ChartView type="pie" data={charts.mix} label="Share of calls by verdict" />
        </div>
        <div className="panel">
          <h3>Active identities</h3>
          <ChartView
            type="bar"
            data={charts.identities}
            label="Calls by identity, top eight"
            options={{ plugins: { legend: { display: false } }, scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } }}
          />
        </div>
        <div className="panel">
          <h3>Average latency</h3>
          <ChartView
            type="line"
            data={charts.latency}
            label="Average call duration per minute in milliseconds"
            options={{ scales: { y: { beginAtZero: true } } }}
          />
        </div>
        <div className="panel">
          <h3>Tools by volume</h3>
          <ChartView
            type="bar"
            data={charts.tools}
            label="Calls by tool"
            options={{
              indexAxis: 'y',
              plugins: { legend: { display: false } },
              scales: { x: { beginAtZero: true, ticks: { precision: 0 } } },
            }}
          />
        </div>
      </div>
    </section>
  );
}
