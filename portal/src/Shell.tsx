// The application around the screens: header, side bar, the shared data with its 5-second
// refresh, the time range and the error banner.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { getJSON, HttpError } from './lib/api';
import type { AuditEntry, ActivityFilter } from './lib/audit';
import { kNoActivityFilter } from './lib/audit';
import { formatClock } from './lib/format';
import { kDocumentationURL, kSupportURL } from './lib/links';
import type { ConfigSummary, McpDocs, RuntimeReport } from './lib/reports';
import { entriesInRange, lastHour, type TimeRange } from './lib/timerange';
import logo from './assets/logo.png';
import Dashboard from './screens/Dashboard';
import AuditLog from './screens/AuditLog';
import Playground from './screens/Playground';
import McpDocsScreen from './screens/McpDocs';
import ToolAnalysis from './screens/ToolAnalysis';
import AgentConfig from './screens/AgentConfig';

export const kScreens = ['Dashboard', 'Audit Log', 'Playground', 'MCP Docs', 'Tool Analysis', 'Agent Config'] as const;
export type Screen = (typeof kScreens)[number];
const kRefreshedScreens: Screen[] = ['Dashboard', 'Audit Log', 'Tool Analysis'];
const kRangeScreens: Screen[] = ['Dashboard', 'Audit Log'];
const kRefreshMs = 5000;

export interface PortalData {
  recent: AuditEntry[];
  config: ConfigSummary | null;
  docs: McpDocs | null;
  runtime: RuntimeReport | null;
  history: RuntimeReport[];
}

interface Props {
  token: string | null;
  onUnauthorized: () => void;
  onLogout: () => void;
}

export default function Shell({ token, onUnauthorized, onLogout }: Props) {
  const [screen, setScreen] = useState<Screen>('Dashboard');
  const [data, setData] = useState<PortalData>({ recent: [], config: null, docs: null, runtime: null, history: [] });
  const [updated, setUpdated] = useState<Date | null>(null);
  const [banner, setBanner] = useState('');
  const [realtime, setRealtime] = useState(true);
  const [range, setRange] = useState<TimeRange>(() => lastHour(new Date()));
  const [activity, setActivity] = useState<ActivityFilter>(kNoActivityFilter);
  const loading = useRef(false);
  const screenRef = useRef(screen);
  screenRef.current = screen;
  const realtimeRef = useRef(realtime);
  realtimeRef.current = realtime;

  const fail = useCallback(
    (err: unknown) => {
      if (err instanceof HttpError && err.status === 401) {
        onUnauthorized();
        return true;
      }
      setBanner(err instanceof Error ? err.message : String(err));
      return false;
    },
    [onUnauthorized],
  );

  const load = useCallback(async () => {
    if (loading.current) return;
    loading.current = true;
    try {
      const [recent, config, docs, runtime] = await Promise.allSettled([
        getJSON<AuditEntry[]>('/reports/recent?limit=1000', token),
        getJSON<ConfigSummary>('/reports/config', token),
        getJSON<McpDocs>('/reports/mcp-docs', token),
        getJSON<RuntimeReport>('/reports/runtime', token),
      ]);
      const failed = [recent, config, docs, runtime].find((r) => r.status === 'rejected');
      if (failed && fail(failed.reason)) return;
      let history: RuntimeReport[] | null = null;
      try {
        history = await getJSON<RuntimeReport[]>('/reports/runtime/history', token);
      } catch (err) {
        if (fail(err)) return;
      }
      setData((prev) => ({
        recent: recent.status === 'fulfilled' && Array.isArray(recent.value) ? recent.value : prev.recent,
        config: config.status === 'fulfilled' ? config.value : prev.config,
        docs: docs.status === 'fulfilled' ? docs.value : prev.docs,
        runtime: runtime.status === 'fulfilled' ? runtime.value : prev.runtime,
        history: history ?? prev.history,
      }));
      if (!failed && history) setBanner('');
      setUpdated(new Date());
      if (realtimeRef.current && kRangeScreens.includes(screenRef.current)) setRange(lastHour(new Date()));
    } finally {
      loading.current = false;
    }
  }, [token, fail]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (!realtime || !kRefreshedScreens.includes(screen)) return;
    const id = window.setInterval(() => void load(), kRefreshMs);
    return () => window.clearInterval(id);
  }, [realtime, screen, load]);

  const editRange = (r: TimeRange) => {
    setRealtime(false);
    setRange(r);
  };
  const restoreRange = () => {
    setRealtime(true);
    setRange(lastHour(new Date()));
  };

  const inRange = useMemo(() => entriesInRange(data.recent, range), [data.recent, range]);
  const timeRange = { range, realtime, onChange: editRange, onRealtime: restoreRange };

  const openAuditLog = (verdict: string) => {
    setActivity({ ...kNoActivityFilter, verdict });
    setScreen('Audit Log');
  };

  return (
    <div className="shell">
      <header className="topbar">
        <div className="brand">
          <img src={logo} alt="Velmo logo" width={32} height={32} />
          <div>
            <div className="brand-name">VELMO</div>
            <div className="brand-sub">Governed MCP Gateway</div>
          </div>
        </div>
        <div className="topbar-actions">
          {updated && <span className="muted">Updated {formatClock(updated)}</span>}
          <button type="button" onClick={() => void load()}>
            Refresh
          </button>
          <button type="button" onClick={onLogout}>
            Logout
          </button>
        </div>
      </header>
      <div className="body">
        <nav className="sidebar" aria-label="Screens">
          <ul>
            {kScreens.map((s) => (
              <li key={s}>
                <button
                  type="button"
                  className={s === screen ? 'nav active' : 'nav'}
                  aria-current={s === screen ? 'page' : undefined}
                  onClick={() => setScreen(s)}
                >
                  {s}
                </button>
              </li>
            ))}
          </ul>
          <div className="sidebar-links">
            <a href={kSupportURL} target="_blank" rel="noopener noreferrer">
              Support
            </a>
            <a href={kDocumentationURL} target="_blank" rel="noopener noreferrer">
              Documentation
            </a>
          </div>
        </nav>
        <main className="content">
          {banner && (
            <div className="banner-red" role="alert">
              {banner}
            </div>
          )}
          {screen === 'Dashboard' && <Dashboard entries={inRange} timeRange={timeRange} onVerdict={openAuditLog} />}
          {screen === 'Audit Log' && (
            <AuditLog entries={inRange} timeRange={timeRange} filter={activity} onFilter={setActivity} />
          )}
          {screen === 'Playground' && <Playground docs={data.docs} token={token} onUnauthorized={onUnauthorized} />}
          {screen === 'MCP Docs' && <McpDocsScreen docs={data.docs} />}
          {screen === 'Tool Analysis' && (
            <ToolAnalysis
              runtime={data.runtime}
              history={data.history}
              realtime={realtime}
              onRealtime={() => {
                setRealtime(true);
                void load();
              }}
            />
          )}
          {screen === 'Agent Config' && <AgentConfig config={data.config} />}
        </main>
      </div>
    </div>
  );
}
