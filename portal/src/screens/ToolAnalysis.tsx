import { useMemo, type ReactNode } from 'react';
import ChartView, { kColors } from '../components/ChartView';
import { formatBytes, formatPercent, formatUptime } from '../lib/format';
import { agentMemory, resourceTrend, usageLevel, type RuntimeReport } from '../lib/reports';

interface Props {
  runtime: RuntimeReport | null;
  history: RuntimeReport[];
  realtime: boolean;
  onRealtime: () => void;
}

function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="card">
      <h4>{title}</h4>
      {children}
    </div>
  );
}

function UsageBar({ used, total }: { used: number; total: number }) {
  const share = total > 0 ? Math.min(100, (used / total) * 100) : 0;
  return (
    <div className="bar" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(share)}>
      <div className={`bar-fill ${usageLevel(used, total)}`} style={{ width: `${share}%` }} />
    </div>
  );
}

const clock = (ms: number) => {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
};

export default function ToolAnalysis({ runtime, history, realtime, onRealtime }: Props) {
  const trend = useMemo(() => resourceTrend(history), [history]);
  const charts = useMemo(() => {
    const labels = trend.map((p) => (Number.isNaN(p.time) ? '' : clock(p.time)));
    const line = (label: string, data: (number | null)[], color: string, axis = 'y') => ({
      label,
      data,
      borderColor: color,
      backgroundColor: color,
      pointRadius: 0,
      tension: 0.25,
      yAxisID: axis,
    });
    return {
      resources: {
        labels,
        datasets: [
          line('Host used GB', trend.map((p) => p.hostUsedGB), kColors.blocked),
          line('Host available GB', trend.map((p) => p.hostAvailableGB), kColors.allowed),
          line('velmo process MB', trend.map((p) => p.agentMB), kColors.violet, 'y1'),
        ],
      },
      storage: {
        labels,
        datasets: [
          line('OS disk used %', trend.map((p) => p.diskUsedPercent), kColors.blue),
          line('Audit SQLite MB', trend.map((p) => p.auditMB), kColors.teal, 'y1'),
        ],
      },
    };
  }, [trend]);
  const twoAxes = (left: string, right: string) => ({
    scales: {
      y: { beginAtZero: true, title: { display: true, text: left } },
      y1: { beginAtZero: true, position: 'right' as const, grid: { drawOnChartArea: false }, title: { display: true, text: right } },
    },
  });

  const host = runtime?.host;
  const mem = host?.memory;
  const memUsed = mem?.used_bytes ?? (mem?.available_bytes != null ? mem.total_bytes - mem.available_bytes : undefined);
  const agent = agentMemory(runtime);
  const peak = Math.max(agent?.bytes ?? 0, ...history.map((r) => agentMemory(r)?.bytes ?? 0));
  const disk = runtime?.working_disk;
  const audit = runtime?.audit_store;

  return (
    <section aria-labelledby="analysis-title">
      <h2 id="analysis-title">Tool Analysis</h2>
      <div className="panel panel-head">
        <h3>Last hour runtime window</h3>
        <button type="button" className={realtime ? 'toggle on' : 'toggle'} aria-pressed={realtime} onClick={onRealtime}>
          Realtime
        </button>
      </div>
      <div className="panel">
        <h3>Host and agent</h3>
        <div className="cards">
          <Card title="Host">
            <p className="big">{host ? `${host.os ?? '?'}/${host.arch ?? '?'}` : '—'}</p>
            <p>{host?.cpus ?? '—'} CPUs</p>
            <p className="muted">{host?.hostname || 'local'}</p>
          </Card>
          <Card title="Host RAM">
            {mem ? (
              <>
                <p className="big">{formatBytes(mem.total_bytes)}</p>
                {memUsed != null ? (
                  <>
                    <UsageBar used={memUsed} total={mem.total_bytes} />
                    <p>
                      {formatBytes(memUsed)} used · {formatBytes(mem.available_bytes)} available
                    </p>
                  </>
                ) : (
                  <p className="muted">usage unknown</p>
                )}
              </>
            ) : (
              <p className="muted">usage unknown</p>
            )}
          </Card>
          {/* The process's own memory has no limit to measure it against: no bar, only the figures. */}
          <Card title="velmo process">
            <p className="big">{formatBytes(agent?.bytes)}</p>
            <p className="muted">
              {agent?.kind ?? 'memory'} · highest in this window {formatBytes(peak)}
            </p>
            <p>velmo up {formatUptime(runtime?.uptime_sec)}</p>
          </Card>
          <Card title="OS disk">
            {disk ? (
              <>
                <p className="big">{formatBytes(disk.used_bytes)} used</p>
                <UsageBar used={disk.used_bytes} total={disk.total_bytes} />
                <p>
                  {formatBytes(disk.total_bytes)} total · {formatBytes(disk.free_bytes)} free (
                  {formatPercent(disk.free_bytes, disk.total_bytes)})
                </p>
              </>
            ) : (
              <p className="muted">No disk stats</p>
            )}
          </Card>
          <Card title="Audit SQLite">
            {audit ? (
              <>
                <p className="big">{formatBytes(audit.size_bytes)}</p>
                <p className="muted">
                  {audit.disk ? `${formatBytes(audit.disk.free_bytes)} free on its disk` : audit.path}
                </p>
              </>
            ) : (
              <p className="muted">No audit store</p>
            )}
          </Card>
        </div>
      </div>
      <div className="chart-grid two">
        <div className="panel">
          <h3>Host resource trend</h3>
          <ChartView type="line" data={charts.resources} label="Host memory and velmo's memory over the last hour" options={twoAxes('GB', 'MB')} />
        </div>
        <div className="panel">
          <h3>Storage split</h3>
          <ChartView type="line" data={charts.storage} label="Disk use and audit store size over the last hour" options={twoAxes('%', 'MB')} />
        </div>
      </div>
    </section>
  );
}
