import { useEffect, useMemo, useState } from 'react';
import CopyButton from '../components/Copy';
import JsonEditor from '../components/JsonEditor';
import { HttpError, postJSON } from '../lib/api';
import { requestPreview } from '../lib/playground';
import type { McpDocs, PlaygroundResponse } from '../lib/reports';
import { jsonError, prefillArguments } from '../lib/schema';

interface Props {
  docs: McpDocs | null;
  token: string | null;
  onUnauthorized: () => void;
}

export default function Playground({ docs, token, onUnauthorized }: Props) {
  const connectors = docs?.connectors ?? [];
  const [connectorId, setConnectorId] = useState('');
  const [toolName, setToolName] = useState('');
  const connector = connectors.find((c) => c.id === connectorId) ?? connectors.find((c) => c.tools.length) ?? connectors[0];
  const tool = connector?.tools.find((t) => t.name === toolName) ?? connector?.tools[0];
  const prefill = useMemo(() => prefillArguments(tool?.input_schema), [tool]);
  const [args, setArgs] = useState(prefill);
  const [response, setResponse] = useState<PlaygroundResponse | null>(null);
  const [error, setError] = useState('');
  const [running, setRunning] = useState(false);

  // A new tool starts from its own prefilled arguments.
  useEffect(() => {
    setArgs(prefill);
    setResponse(null);
    setError('');
  }, [connector?.id, tool?.name, prefill]);

  const parseError = jsonError(args);
  const preview = useMemo(
    () => requestPreview(connector?.path ?? '', tool?.name ?? '', args),
    [args, connector?.path, tool?.name],
  );

  if (!docs) return <p className="muted">Loading tools…</p>;
  if (!connectors.some((c) => c.tools.length > 0))
    return (
      <section>
        <h2>Playground</h2>
        <p className="empty">No MCP tools exposed.</p>
      </section>
    );

  const run = async () => {
    if (!connector || !tool || parseError) return;
    setRunning(true);
    setError('');
    try {
      const r = await postJSON<PlaygroundResponse>(
        '/reports/playground/call',
        { connector_id: connector.id, tool: tool.name, arguments: JSON.parse(args) },
        token,
      );
      setResponse(r);
    } catch (err) {
      if (err instanceof HttpError && err.status === 401) return onUnauthorized();
      setResponse(null);
      setError(err instanceof HttpError ? `${err.message}: ${err.body}` : String(err));
    } finally {
      setRunning(false);
    }
  };
  const responseText = response ? JSON.stringify(response, null, 2) : '';

  return (
    <section aria-labelledby="playground-title">
      <h2 id="playground-title">Playground</h2>
      <div className="split even">
        <div className="panel">
          <div className="filters">
            <label>
              Connector
              <select
                value={connector?.id ?? ''}
                onChange={(e) => {
                  setConnectorId(e.target.value);
                  setToolName('');
                }}
              >
                {connectors.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.id}
                  </option>
                ))}
              </select>
            </label>
            <label>
              Method
              <select value={tool?.name ?? ''} onChange={(e) => setToolName(e.target.value)}>
                {connector?.tools.map((t) => (
                  <option key={t.name} value={t.name}>
                    {t.name}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <p>
            <span className="muted">Endpoint </span>
            <code>{connector?.path}</code>
          </p>
          <p className="description">{tool?.description || 'No description.'}</p>
          <h3>Arguments</h3>
          <JsonEditor value={args} onChange={setArgs} label="Arguments" />
          {parseError && (
            <p className="parse-error" role="status">
              {parseError}
            </p>
          )}
          <div className="actions">
            <button type="button" className="primary" disabled={Boolean(parseError) || running} onClick={() => void run()}>
              Run
            </button>
            <button type="button" onClick={() => setArgs(prefill)}>
              Reset
            </button>
          </div>
        </div>
        <div className="panel">
          <h3>Request preview</h3>
          <JsonEditor value={preview} readOnly label="Request preview" />
          <div className="panel-head">
            <h3>
              Response{' '}
              {response && (
                <span className={`badge ${response.is_error ? 'error' : 'allowed'}`}>
                  {response.is_error ? 'Error' : 'Allowed'}
                </span>
              )}
            </h3>
            {response && <CopyButton text={responseText} />}
          </div>
          <JsonEditor value={responseText} readOnly label="Response" />
          {error && (
            <p className="playground-error" role="alert">
              {error}
            </p>
          )}
        </div>
      </div>
    </section>
  );
}
