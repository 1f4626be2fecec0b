import { useState } from 'react';
import {
  driverLabel,
  keyHolders,
  policyScope,
  verbsText,
  writesText,
  type ConfigSummary,
  type ConnectorSummary,
} from '../lib/reports';

const onOff = (b: boolean | undefined) => (b ? 'on' : 'off');

function ConnectorTables({ c }: { c: ConnectorSummary }) {
  if (!c.policy)
    return (
      <p className="hint">
        No policy applied yet for this connector — run <code>velmo policy apply</code>.
      </p>
    );
  const names = Object.keys(c.policy.tables).sort();
  if (names.length === 0) return <p className="muted">No tables configured.</p>;
  return (
    <div className="table-wrap">
      <table>
        <thead>
          <tr>
            <th>Table</th>
            <th>Exposed to agents</th>
            <th>Masked columns</th>
            <th>Max rows</th>
            <th>Writes</th>
          </tr>
        </thead>
        <tbody>
          {names.map((name) => {
            const t = c.policy!.tables[name];
            return (
              <tr key={name}>
                <td>
                  <code>{name}</code>
                </td>
                <td>{t.expose ? 'exposed' : 'not exposed'}</td>
                <td>{t.mask_columns?.length ? t.mask_columns.join(', ') : 'none'}</td>
                <td>{t.max_rows || 'default'}</td>
                <td>{writesText(t)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function Authentication({ cfg }: { cfg: ConfigSummary }) {
  const auth = cfg.auth;
  const holders = keyHolders(cfg);
  const identities = Object.entries(auth?.identities ?? {}).sort(([a], [b]) => a.localeCompare(b));
  return (
    <div className="panel">
      <h3>Authentication</h3>
      <dl>
        <div>
          <dt>Status</dt>
          <dd>{auth?.enabled ? 'enabled' : 'disabled'}</dd>
        </div>
        <div>
          <dt>OIDC issuer</dt>
          <dd>{auth?.oidc?.issuer || '—'}</dd>
        </div>
        <div>
          <dt>Portal SSO</dt>
          <dd>{auth?.oidc?.portal_login_available ? 'available' : 'not configured'}</dd>
        </div>
        <div>
          <dt>Static API keys</dt>
          <dd>{holders.length ? holders.map((h) => `${h.identity} (${h.keys})`).join(', ') : 'none'}</dd>
        </div>
      </dl>
      <h4>Per-identity permissions</h4>
      {identities.length === 0 ? (
        <p className="muted">No identity restrictions.</p>
      ) : (
        <ul className="identity-list">
          {identities.flatMap(([name, id]) =>
            Object.entries(id.connectors ?? {}).map(([conn, p]) => (
              <li key={`${name}/${conn}`}>
                <strong>{name}</strong> on <code>{conn}</code>
                {p.read_only && <span className="badge blocked">read-only</span>}
                <div>{p.allowed_tables?.length ? p.allowed_tables.join(', ') : '(no tables)'}</div>
                {p.table_permissions && (
                  <div className="muted">
                    {Object.entries(p.table_permissions)
                      .map(([table, verbs]) => `${table}: ${verbsText(verbs)}`)
                      .join(' · ')}
                  </div>
                )}
              </li>
            )),
          )}
        </ul>
      )}
    </div>
  );
}

export default function AgentConfig({ config }: { config: ConfigSummary | null }) {
  const [search, setSearch] = useState('');
  const [picked, setPicked] = useState('');
  if (!config) return <p className="muted">Loading configuration…</p>;
  const scope = policyScope(config);
  const q = search.trim().toLowerCase();
  const connectors = config.connectors.filter(
    (c) => (!q || c.id.toLowerCase().includes(q)) && (!picked || c.id === picked),
  );
  const audit = config.audit;
  return (
    <section aria-labelledby="config-title">
      <h2 id="config-title">Agent Config</h2>
      <div className="panel">
        <h3>Agent profile</h3>
        <dl className="profile">
          <div>
            <dt>Topology</dt>
            <dd>{config.connectors.length} connector{config.connectors.length === 1 ? '' : 's'}</dd>
          </div>
          <div>
            <dt>Primary engine</dt>
            <dd>{driverLabel(config.connectors[0]?.database?.driver)}</dd>
          </div>
          <div>
            <dt>Policy scope</dt>
            <dd>
              {scope.exposed} exposed tables · {scope.writable} with write tools
            </dd>
          </div>
          <div>
            <dt>Expansion model</dt>
            <dd>Driver based</dd>
          </div>
        </dl>
        <p className="hint">Structure only, from config.yaml — no DSN, key hashes, or secret values ever appear here.</p>
      </div>
      <div className="panel">
        <h3>Configured drivers</h3>
        <div className="filters">
          <input
            type="search"
            placeholder="Find connector..."
            aria-label="Find connector..."
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <select value={picked} onChange={(e) => setPicked(e.target.value)} aria-label="Connector">
            <option value="">All connectors</option>
            {config.connectors.map((c) => (
              <option key={c.id} value={c.id}>
                {c.id}
              </option>
            ))}
          </select>
        </div>
        {connectors.map((c) => (
          <div key={c.id} className="connector">
            <h4>
              <code>{c.id}</code> <span className="muted">{driverLabel(c.database?.driver)} · {c.path}</span>
            </h4>
            <ConnectorTables c={c} />
          </div>
        ))}
      </div>
      <Authentication cfg={config} />
      <div className="panel">
        <h3>Audit trail</h3>
        <dl>
          <div>
            <dt>Local SQLite buffer</dt>
            <dd>{onOff(audit?.sqlite_enabled)}</dd>
          </div>
          <div>
            <dt>Shipper (outbound webhook)</dt>
            <dd>{onOff(audit?.shipper_configured)}</dd>
          </div>
          <div>
            <dt>Shipper auth headers</dt>
            <dd>{onOff(audit?.shipper_has_headers)}</dd>
          </div>
          <div>
            <dt>Shipper OAuth2 client-credentials</dt>
            <dd>{onOff(audit?.shipper_has_oauth2)}</dd>
          </div>
          <div>
            <dt>Rotated log file</dt>
            <dd>
              {onOff(audit?.log_file_configured)}
              {audit?.log_file_path && <code> {audit.log_file_path}</code>}
            </dd>
          </div>
        </dl>
      </div>
    </section>
  );
}
