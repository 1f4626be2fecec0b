// The time range that the Dashboard and the Audit Log share: two local date-time inputs with
// seconds precision. A bound given only to the minute covers that whole minute.

export interface TimeRange {
  from: string; // "YYYY-MM-DDTHH:MM[:SS]" in local time, as a datetime-local input holds it
  to: string;
}

const kLocalPattern = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?$/;

// The text a datetime-local input with step 1 holds for d.
export function toLocalInput(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return (
    `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}` +
    `T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
  );
}

// The instant a local input names and the length of the unit it was given to (a minute or a
// second); null when the text is empty or not a local date-time.
export function parseLocalInput(text: string): { start: number; unitMs: number } | null {
  const m = kLocalPattern.exec(text.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s] = m;
  const date = new Date(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), s ? Number(s) : 0);
  if (Number.isNaN(date.getTime())) return null;
  return { start: date.getTime(), unitMs: s === undefined ? 60_000 : 1_000 };
}

// The last hour ending at now.
export function lastHour(now: Date): TimeRange {
  return { from: toLocalInput(new Date(now.getTime() - 3_600_000)), to: toLocalInput(now) };
}

// Inclusive bounds in milliseconds; an unreadable bound leaves that side open.
export function rangeBounds(range: TimeRange): { fromMs: number; toMs: number } {
  const from = parseLocalInput(range.from);
  const to = parseLocalInput(range.to);
  return {
    fromMs: from ? from.start : -Infinity,
    toMs: to ? to.start + to.unitMs - 1 : Infinity,
  };
}

export const kMaxEntries = 1000;

// The entries inside the range, newest first, at most kMaxEntries. Entries whose time cannot
// be read are always kept (after the dated ones).
export function entriesInRange<T extends { timestamp?: string }>(entries: T[], range: TimeRange): T[] {
  const { fromMs, toMs } = rangeBounds(range);
  const dated: { e: T; t: number }[] = [];
  const undated: T[] = [];
  for (const e of entries) {
    const t = e.timestamp ? Date.parse(e.timestamp) : NaN;
    if (Number.isNaN(t)) undated.push(e);
    else if (t >= fromMs && t <= toMs) dated.push({ e, t });
  }
  dated.sort((a, b) => b.t - a.t);
  return [...dated.map((d) => d.e), ...undated].slice(0, kMaxEntries);
}
