import { describe, expect, it } from 'vitest';
import { entriesInRange, kMaxEntries, lastHour, parseLocalInput, toLocalInput, type TimeRange } from './timerange';

// An RFC 3339 UTC timestamp for a local wall-clock time, as the audit store writes them.
const at = (h: number, m: number, s = 0, ms = 0) => new Date(2026, 2, 14, h, m, s, ms).toISOString();

describe('parseLocalInput', () => {
  it.each([
    ['2026-03-14T10:05', new Date(2026, 2, 14, 10, 5).getTime(), 60_000],
    ['2026-03-14T10:05:30', new Date(2026, 2, 14, 10, 5, 30).getTime(), 1_000],
    ['2026-03-14T10:05:30.250', new Date(2026, 2, 14, 10, 5, 30).getTime(), 1_000],
  ])('%s', (text, start, unitMs) => {
    expect(parseLocalInput(text)).toEqual({ start, unitMs });
  });

  it.each(['', 'yesterday', '2026-03-14', '10:05'])('%j is not a date-time', (text) => {
    expect(parseLocalInput(text)).toBeNull();
  });

  it('reads back what toLocalInput writes', () => {
    const d = new Date(2026, 11, 31, 23, 59, 58);
    expect(parseLocalInput(toLocalInput(d))?.start).toBe(d.getTime());
  });
});

describe('entriesInRange', () => {
  const entries = [
    { id: 'before', timestamp: at(9, 59, 59, 999) },
    { id: 'from', timestamp: at(10, 0) },
    { id: 'inside', timestamp: at(10, 30) },
    { id: 'last-second-of-to-minute', timestamp: at(11, 0, 59, 999) },
    { id: 'after', timestamp: at(11, 1) },
    { id: 'unreadable', timestamp: 'not a time' },
    { id: 'missing' },
  ];
  const ids = (range: TimeRange) => entriesInRange(entries, range).map((e) => e.id);

  it.each([
    [
      'a "to" given to the minute includes that whole minute',
      { from: '2026-03-14T10:00', to: '2026-03-14T11:00' },
      ['last-second-of-to-minute', 'inside', 'from', 'unreadable', 'missing'],
    ],
    [
      'a "to" given to the second ends with that second',
      { from: '2026-03-14T10:00:00', to: '2026-03-14T11:00:00' },
      ['inside', 'from', 'unreadable', 'missing'],
    ],
    [
      'an unreadable bound leaves that side open',
      { from: '', to: '2026-03-14T10:00:00' },
      ['from', 'before', 'unreadable', 'missing'],
    ],
    ['entries without a readable time are always kept', { from: '2030-01-01T00:00', to: '2030-01-01T01:00' }, ['unreadable', 'missing']],
  ])('%s', (_name, range, want) => {
    expect(ids(range)).toEqual(want);
  });

  it('sorts newest first and keeps at most the newest 1000', () => {
    const many = Array.from({ length: kMaxEntries + 5 }, (_, i) => ({ timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString() }));
    const got = entriesInRange([...many].reverse().slice(3).concat(many.slice(-3)), { from: '', to: '' });
    expect(got).toHaveLength(kMaxEntries);
    expect(got[0].timestamp).toBe(many[many.length - 1].timestamp);
    expect(got[kMaxEntries - 1].timestamp).toBe(many[5].timestamp);
  });

  it('defaults to the last hour ending now', () => {
    const now = new Date(2026, 2, 14, 12, 0, 30);
    expect(lastHour(now)).toEqual({ from: '2026-03-14T11:00:30', to: '2026-03-14T12:00:30' });
  });
});
