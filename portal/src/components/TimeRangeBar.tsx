import type { TimeRange } from '../lib/timerange';

export interface TimeRangeControl {
  range: TimeRange;
  realtime: boolean;
  onChange: (r: TimeRange) => void;
  onRealtime: () => void;
}

export default function TimeRangeBar({ range, realtime, onChange, onRealtime }: TimeRangeControl) {
  return (
    <div className="time-range">
      <label>
        From
        <input
          type="datetime-local"
          step={1}
          value={range.from}
          onChange={(e) => onChange({ ...range, from: e.target.value })}
        />
      </label>
      <label>
        To
        <input type="datetime-local" step={1} value={range.to} onChange={(e) => onChange({ ...range, to: e.target.value })} />
      </label>
      <button type="button" className={realtime ? 'toggle on' : 'toggle'} aria-pressed={realtime} onClick={onRealtime}>
        Realtime
      </button>
    </div>
  );
}
