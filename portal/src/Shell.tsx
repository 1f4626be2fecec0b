// The application around the screens: header, side bar, the shared data with its 5-second
// refresh, the time range and the error banner. Each refresh reads /reports/access first and
// then only the routes the caller's reports permission allows, so a changed permission shows
// on the next refresh.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  accessNote,
  callerText,
  parseAccess,
  routesFor,
  screensFor,
  type Access,
  type ReportRoute,
  type Screen,
} from './lib/access';
import { errorText, getJSON, HttpError } from './lib/api';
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
import NoAccess from './screens/NoAccess';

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
  token: string | null; // null with authentication off: no Authorization header, no Logout
  access: Access; // the answer of /reports/access that let the caller in
  onUnauthorized: () => void;
  onLogout: () => void;
}

const kNoData: PortalData = { recent: [], config: null, docs: null, runtime: null, history: [] };

export default function Shell({ token, access: firstAccess, onUnauthorized, onLogout }: Props) {
  const [access, setAccess] = useState<Access>(firstAccess);
  const [chosen, setScreen] = useState<Screen>('Dashboard');
  const [data, setData] = useState<PortalData>(kNoData);
  const [updated, setUpdated] = useState<Date | null>(null);
  const [banner, setBanner] = useState('');
  const [realtime, setRealtime] = useState(true);
  const [range, setRange] = useState<TimeRange>(() => lastHour(new Date()));
  const [activity, setActivity] = useState<ActivityFilter>(kNoActivityFilter);
  const screens = screensFor(access.reports);
  // A screen the permission no longer allows gives way to the first one it does.
  const screen: Screen | undefined = screens.includes(chosen) ? chosen : screens[0];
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
      setBanner(errorText(err));
      return false;
    },
    [onUnauthorized],
  );

  const load = useCallback(async () => {
    if (loading.current) return;
    loading.current = true;
    try {
      let now: Access;
      try {
        now = parseAccess(await getJSON<unknown>('/reports/access', token));
      } catch (err) {
        fail(err);
        return;
      }
      setAccess(now);
      const routes = routesFor(now.reports);
      // A route the permission does not allow is not asked for; its data is dropped.
      const read = <T,>(route: ReportRoute, path: string): Promise<T | null> =>
        routes.includes(route) ? getJSON<T>(path, token) : Promise.resolve(null);
      const [recent, config, docs, runtime] = await Promise.allSettled([
        read<AuditEntry[]>('recent', '/reports/recent?limit=1000'),
        read<ConfigSummary>('config', '/reports/config'),
        read<McpDocs>('mcp-docs', '/reports/mcp-docs'),
        read<RuntimeReport>('runtime', '/reports/runtime'),
      ]);
      const failed = [recent, config, docs, runtime].find((r) => r.status === 'rejected');
      if (failed && fail(failed.reason)) return;
      let history: RuntimeReport[] | null = null;
      let historyRead = true;
      try {
        history = await read<RuntimeReport[]>('runtime-history', '/reports/runtime/history');
      } catch (err) {
        historyRead = false;
        if (fail(err)) return;
      }
      const pick = <T,>(route: ReportRoute, r: PromiseSettledResult<T | null>, prev: T, none: T): T => {
        if (!routes.includes(route)) return none;
        return r.status === 'fulfilled' && r.value !== null ? r.value : prev;
      };
      setData((prev) => ({
        recent: pick('recent', recent, prev.recent, kNoData.recent),
        config: pick('config', config, prev.config, null),
        docs: pick('mcp-docs', docs, prev.docs, null),
        runtime: pick('runtime', runtime, prev.runtime, null),
        history: routes.includes('runtime-history') ? (history ?? prev.history) : kNoData.history,
      }));
      if (!failed && historyRead) setBanner('');
      setUpdated(new Date());
      if (realtimeRef.current && screenRef.current && kRangeScreens.includes(screenRef.current))
        setRange(lastHour(new Date()));
    } finally {
      loading.current = false;
    }
  }, [token, fail]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (!realtime || !screen || !kRefreshedScreens.includes(screen)) return;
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

  const inRange = useMemo(
    () => entriesInRange(Array.isArray(data.recent) ? data.recent : [], range),
    [data.recent, range],
  );
  const note = accessNote(access);
  const caller = callerText(access);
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
          {caller && <span className="muted">Signed in as {caller}</span>}
          {updated && <span className="muted">Updated {formatClock(updated)}</span>}
          <button type="button" onClick={() => void load()}>
            Refresh
          </button>
          {token !== null && (
            <button type="button" onClick={onLogout}>
              Logout
            </button>
          )}
        </div>
      </header>
      <div className="body">
        <nav className="sidebar" aria-label="Screens">
          <ul>
            {screens.map((s) => (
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
          {note && (
            <div className="notice-amber" role="note">
              {note}
            </div>
          )}
          {!screen && <NoAccess access={access} />}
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
