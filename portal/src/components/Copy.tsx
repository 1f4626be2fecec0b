import { useState } from 'react';

// Copies text to the clipboard and says so for a moment.
export default function CopyButton({ text }: { text: string }) {
  const [done, setDone] = useState('');
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setDone('Copied');
    } catch {
      setDone('Copy failed');
    }
    window.setTimeout(() => setDone(''), 1500);
  };
  return (
    <button type="button" onClick={() => void copy()}>
      {done || 'Copy'}
    </button>
  );
}
