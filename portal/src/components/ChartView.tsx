// A chart drawn on a canvas by Chart.js. Labels are drawn as canvas text, never as markup.
import { useEffect, useRef } from 'react';
import {
  ArcElement,
  BarController,
  BarElement,
  CategoryScale,
  Chart,
  DoughnutController,
  Filler,
  Legend,
  LinearScale,
  LineController,
  LineElement,
  PieController,
  PointElement,
  Tooltip,
  type ChartConfiguration,
  type ChartData,
  type ChartOptions,
  type ChartType,
} from 'chart.js';

Chart.register(
  ArcElement,
  BarController,
  BarElement,
  CategoryScale,
  DoughnutController,
  Filler,
  Legend,
  LinearScale,
  LineController,
  LineElement,
  PieController,
  PointElement,
  Tooltip,
);
Chart.defaults.color = '#c9d4e3';
Chart.defaults.borderColor = 'rgba(201, 212, 227, 0.15)';
Chart.defaults.font.family = 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';

export const kColors = {
  allowed: '#3fb37f',
  blocked: '#f0a33a',
  error: '#ef5b5b',
  blue: '#5b9cf0',
  violet: '#a98bf5',
  teal: '#3cc4c4',
  grey: '#8a96a8',
};
export const kPalette = [
  kColors.blue,
  kColors.allowed,
  kColors.blocked,
  kColors.violet,
  kColors.teal,
  kColors.error,
  '#e48ad0',
  '#c4d24a',
  kColors.grey,
];

interface Props<T extends ChartType> {
  type: T;
  data: ChartData<T>;
  options?: ChartOptions<T>;
  label: string; // what the chart shows, for screen readers
}

export default function ChartView<T extends ChartType>({ type, data, options, label }: Props<T>) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const chart = useRef<Chart<T> | null>(null);

  useEffect(() => {
    const config = {
      type,
      data,
      options: { responsive: true, maintainAspectRatio: false, animation: false, ...options },
    } as ChartConfiguration<T>;
    chart.current = new Chart<T>(canvas.current!, config);
    return () => {
      chart.current?.destroy();
      chart.current = null;
    };
    // The chart is created once per type; data updates go through the effect below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [type]);

  useEffect(() => {
    if (!chart.current) return;
    chart.current.data = data;
    if (options) chart.current.options = { responsive: true, maintainAspectRatio: false, animation: false, ...options };
    chart.current.update('none');
  }, [data, options]);

  return (
    <div className="chart-box">
      <canvas ref={canvas} role="img" aria-label={label} />
    </div>
  );
}
