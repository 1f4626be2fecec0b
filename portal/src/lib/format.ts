// Sizes and durations as the portal shows them.

const kUnits = ['B', 'KB', 'MB', 'GB', 'TB'];

// Bytes with units in steps of 1024: one decimal below 10, none at or above (and never for
// plain bytes). Missing or negative sizes read "—".
export function formatBytes(bytes: number | null | undefined): string {
  if (bytes == null || !Number.isFinite(bytes) || bytes < 0) return '—';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < kUnits.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  // Rounding 9.96 to one decimal gives 10.0: show it as 10 like any value at or above 10.
  const oneDecimal = Math.round(value * 10) / 10;
  if (oneDecimal < 10) return `${oneDecimal.toFixed(1)} ${kUnits[unit]}`;
  return `${Math.round(value)} ${kUnits[unit]}`;
}

// Uptime as days and hours, else hours and minutes, else minutes, else seconds.
export function formatUptime(seconds: number | null | undefined): string {
  if (seconds == null || !Number.isFinite(seconds) || seconds < 0) return '—';
  const s = Math.floor(seconds);
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m`;
  return `${s}s`;
}

// A percentage with no decimals, "—" when the whole is unknown.
export function formatPercent(part: number, whole: number): string {
  if (!whole || whole <= 0) return '—';
  return `${Math.round((part / whole) * 100)}%`;
}

// Local time of day, HH:MM:SS.
export function formatClock(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// Local date and time, YYYY-MM-DD HH:MM:SS; the raw text when it does not parse.
export function formatTimestamp(text: string | undefined): string {
  if (!text) return '—';
  const t = Date.parse(text);
  if (Number.isNaN(t)) return text;
  const d = new Date(t);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${formatClock(d)}`;
}
