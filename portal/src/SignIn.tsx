import { useState, type FormEvent } from 'react';
import logo from './assets/logo.png';

interface Props {
  message: string;
  sso: boolean;
  onToken: (token: string) => void;
  onSSO: () => Promise<void>;
}

export default function SignIn({ message, sso, onToken, onSSO }: Props) {
  const [text, setText] = useState('');
  const [leaving, setLeaving] = useState(false);
  const [error, setError] = useState(message);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    onToken(text);
  };
  const sso_ = async () => {
    setLeaving(true);
    try {
      await onSSO();
    } catch (err) {
      setLeaving(false);
      setError(err instanceof Error ? err.message : String(err));
    }
  };

  return (
    <main className="signin">
      <div className="signin-card">
        <img src={logo} alt="" className="signin-logo" width={48} height={48} />
        <h1>Sign in to Velmo</h1>
        <p className="muted">
          This gateway has auth.enabled: true — the audit portal requires a valid identity before showing anything.
        </p>
        {error && (
          <div className="notice-amber" role="alert">
            {error}
          </div>
        )}
        {sso && (
          <>
            <button type="button" className="primary wide" onClick={sso_} disabled={leaving}>
              {leaving ? 'Redirecting…' : 'Log in with SSO'}
            </button>
            <div className="or">or</div>
          </>
        )}
        <form onSubmit={submit}>
          <label htmlFor="token">Paste a bearer token</label>
          <input
            id="token"
            type="password"
            autoComplete="off"
            placeholder="Paste a bearer token"
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
          <button type="submit" className="primary wide">
            Use token
          </button>
        </form>
        <p className="hint">An OIDC access token or a configured static API key.</p>
      </div>
    </main>
  );
}
