import { useMemo, useState } from 'react';
import CopyButton from '../components/Copy';
import TimeRangeBar, { type TimeRangeControl } from '../components/TimeRangeBar';
import {
  applyActivityFilter,
  connectorLabel,
  detailText,
  distinct,
  identityLabel,
  kNoActivityFilter,
  kVerdicts,
  type ActivityFilter,
  type AuditEntry,
} from '../lib/audit';
import { formatTimestamp } from '../lib/format';

interface Props {
  entries: AuditEntry[];
  timeRange: TimeRangeControl;
  filter: ActivityFilter;
  onFilter: (f: ActivityFilter) => void;
}

function Detail({ entry, onClose }: { entry: AuditEntry; onClose: () => void }) {
  const payload = JSON.stringify(entry, null, 2);
  const client = [entry.client_name, entry.client_version].filter(Boolean).join(' ') || '—';
  const rows: [string, string][] = [
    ['Connector', connectorLabel(entry)],
    ['Table', entry.table || '—'],
    ['Identity', identityLabel(entry)],
    ['Client', client],
    ['Duration', `${entry.duration_ms ?? 0} ms`],
    ['Rows', String(entry.row_count ?? 0)],
    ['Verdict', entry.verdict || '—'],
    [entry.blocked_reason && !entry.message ? 'Reason' : 'Message', detailText(entry) || '—'],
  ];
  return (
    <aside className="panel detail" aria-label="Audit entry">
      <div className="panel-head">
        <h3>{entry.tool || '—'}</h3>
        <button type="button" onClick={onClose} aria-label="Close detail">
          Close
        </button>
      </div>
      <dl>
        {rows.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      <div className="panel-head">
        <h4>Audit payload</h4>
        <CopyButton text={payload} />
      </div>
      <pre className="json">{payload}</pre>
    </aside>
  );
}

export default function AuditLog({ entries, timeRange, filter, onFilter }: Props) {
  const [selected, setSelected] = useState<AuditEntry | null>(null);
  const shown = useMemo(() => applyActivityFilter(entries, filter), [entries, filter]);
  const set = (part: Partial<ActivityFilter>) => onFilter({ ...filter, ...part });
  const reset = () => {
    onFilter(kNoActivityFilter);
    timeRange.onRealtime();
  };

  return (
    <section aria-labelledby="audit-title">
      <h2 id="audit-title">Audit Log</h2>
      <div className="panel">
        <h3>Activity filters</h3>
        <div className="filters">
          <input
            type="search"
            className="grow"
            placeholder="Search tool, reason, params"
            aria-label="Search tool, reason, params"
            value={filter.search}
            onChange={(e) => set({ search: e.target.value })}
          />
          <label>
            Verdict
            <select value={filter.verdict} onChange={(e) => set({ verdict: e.target.value })}>
              <option value="">All verdicts</option>
              {kVerdicts.map((v) => (
                <option key={v} value={v}>
                  {v}
                </option>
              ))}
            </select>
          </label>
          <label>
            Tool
            <input list="tools-list" value={filter.tool} onChange={(e) => set({ tool: e.target.value })} />
          </label>
          <datalist id="tools-list">
            {distinct(entries, (e) => e.tool || '').map((t) => (
              <option key={t} value={t} />
            ))}
          </datalist>
          <label>
            Identity
            <input list="identities-list" value={filter.identity} onChange={(e) => set({ identity: e.target.value })} />
          </label>
          <datalist id="identities-list">
            {distinct(entries, identityLabel).map((i) => (
              <option key={i} value={i} />
            ))}
          </datalist>
          <TimeRangeBar {...timeRange} />
          <button type="button" onClick={reset}>
            Reset
          </button>
        </div>
      </div>
      <div className={selected ? 'split' : ''}>
        <div className="panel">
          <div className="panel-head">
            <h3>Activity stream</h3>
            <span className="muted">{shown.length} events · newest first · max 1000</span>
          </div>
          {shown.length === 0 ? (
            <p className="empty">No calls recorded yet</p>
          ) : (
            <div className="table-wrap">
              <table className="stream">
                <thead>
                  <tr>
                    <th>Time</th>
                    <th>Connector</th>
                    <th>Tool</th>
                    <th>Table</th>
                    <th>Identity</th>
                    <th>Verdict</th>
                    <th>Detail</th>
                    <th>Rows</th>
                    <th>ms</th>
                  </tr>
                </thead>
                <tbody>
                  {shown.map((e, i) => (
                    <tr
                      key={i}
                      tabIndex={0}
                      className={selected === e ? 'selected' : ''}
                      onClick={() => setSelected(e)}
                      onKeyDown={(k) => {
                        if (k.key === 'Enter' || k.key === ' ') {
                          k.preventDefault();
                          setSelected(e);
                        }
                      }}
                    >
                      <td className="nowrap">{formatTimestamp(e.timestamp)}</td>
                      <td>{connectorLabel(e)}</td>
                      <td>{e.tool}</td>
                      <td>{e.table}</td>
                      <td>{identityLabel(e)}</td>
                      <td>
                        <span className={`badge ${e.verdict ?? ''}`}>{e.verdict}</span>
                      </td>
                      <td className="detail-cell">{detailText(e)}</td>
                      <td className="num">{e.row_count ?? 0}</td>
                      <td className="num">{e.duration_ms ?? 0}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </div>
        {selected && <Detail entry={selected} onClose={() => setSelected(null)} />}
      </div>
    </section>
  );
}
