import { useState } from 'react';
import type { McpDocs } from '../lib/reports';
import { argumentRows } from '../lib/schema';

export default function McpDocsScreen({ docs }: { docs: McpDocs | null }) {
  const connectors = docs?.connectors ?? [];
  const [connectorId, setConnectorId] = useState('');
  const [search, setSearch] = useState('');
  const [toolName, setToolName] = useState('');
  const connector = connectors.find((c) => c.id === connectorId) ?? connectors[0];
  const q = search.trim().toLowerCase();
  const tools = (connector?.tools ?? []).filter(
    (t) => !q || t.name.toLowerCase().includes(q) || t.description.toLowerCase().includes(q),
  );
  const tool = tools.find((t) => t.name === toolName) ?? tools[0];
  const rows = argumentRows(tool?.input_schema);

  return (
    <section aria-labelledby="docs-title">
      <h2 id="docs-title">MCP Docs</h2>
      <div className="filters panel">
        <label>
          Connector
          <select value={connector?.id ?? ''} onChange={(e) => setConnectorId(e.target.value)}>
            {connectors.map((c) => (
              <option key={c.id} value={c.id}>
                {`${c.id} (${c.tools.length})`}
              </option>
            ))}
          </select>
        </label>
        <input
          type="search"
          className="grow"
          placeholder="Search methods..."
          aria-label="Search methods..."
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
      </div>
      <div className="split docs">
        <div className="panel tool-list">
          <ul>
            {tools.map((t) => (
              <li key={t.name}>
                <button
                  type="button"
                  className={t === tool ? 'nav active' : 'nav'}
                  aria-current={t === tool ? 'true' : undefined}
                  onClick={() => setToolName(t.name)}
                >
                  {t.name}
                </button>
              </li>
            ))}
          </ul>
        </div>
        {tool && (
          <article className="panel">
            <h3 className="tool-name">{tool.name}</h3>
            <p className="description">{tool.description}</p>
            <p>
              <span className="muted">Endpoint </span>
              <code>{connector?.path}</code>
            </p>
            <h4>Arguments</h4>
            {rows.length === 0 ? (
              <p className="muted">No arguments.</p>
            ) : (
              <div className="table-wrap">
                <table>
                  <thead>
                    <tr>
                      <th>Argument</th>
                      <th>Type</th>
                      <th>Description</th>
                    </tr>
                  </thead>
                  <tbody>
                    {rows.map((r) => (
                      <tr key={r.name}>
                        <td>
                          <code>{r.name}</code>
                          {r.required && <span className="required">*</span>}
                        </td>
                        <td>{r.type}</td>
                        <td>{r.description}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            )}
            <h4>Input schema</h4>
            <pre className="json">{JSON.stringify(tool.input_schema ?? {}, null, 2)}</pre>
          </article>
        )}
      </div>
    </section>
  );
}
