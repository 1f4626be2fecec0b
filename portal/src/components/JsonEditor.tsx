// A JSON code editor (CodeMirror 6 with its JSON language), editable or read-only.
import { useEffect, useRef } from 'react';
import { basicSetup, EditorView } from 'codemirror';
import { json } from '@codemirror/lang-json';
import { EditorState } from '@codemirror/state';

interface Props {
  value: string;
  onChange?: (text: string) => void;
  readOnly?: boolean;
  label: string;
}

const theme = EditorView.theme(
  {
    '&': { backgroundColor: '#0f1722', color: '#e6edf5', fontSize: '13px' },
    '.cm-content': { caretColor: '#e6edf5', fontFamily: 'ui-monospace, SFMono-Regular, Menlo, monospace' },
    '.cm-gutters': { backgroundColor: '#0b121b', color: '#8a96a8', border: 'none' },
    '.cm-activeLine': { backgroundColor: 'rgba(91, 156, 240, 0.08)' },
    '.cm-activeLineGutter': { backgroundColor: 'rgba(91, 156, 240, 0.12)' },
    '&.cm-focused .cm-cursor': { borderLeftColor: '#e6edf5' },
    '&.cm-focused .cm-selectionBackground, ::selection': { backgroundColor: '#2a4a75' },
  },
  { dark: true },
);

// The editor adds its styles in a style element; the page's policy admits it by this nonce,
// which the server writes into every copy of the page it serves.
function styleNonce(): string {
  return document.querySelector<HTMLMetaElement>('meta[name="velmo-style-nonce"]')?.content ?? '';
}

export default function JsonEditor({ value, onChange, readOnly = false, label }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;

  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          EditorView.cspNonce.of(styleNonce()),
          basicSetup,
          json(),
          theme,
          EditorView.lineWrapping,
          EditorView.contentAttributes.of({ 'aria-label': label }),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) changed.current?.(u.state.doc.toString());
          }),
          ...(readOnly ? [EditorState.readOnly.of(true), EditorView.editable.of(false)] : []),
        ],
      }),
    });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
    // One editor per mount; value changes from outside are applied below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [readOnly, label]);

  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== value)
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
  }, [value]);

  return <div className={readOnly ? 'json-editor readonly' : 'json-editor'} ref={host} />;
}
