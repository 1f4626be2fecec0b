import { describe, expect, it } from 'vitest';
import { formatBytes, formatUptime } from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024 - 1, '10 KB'], // 9.999 KB rounds to 10.0: shown without a decimal
    [10 * 1024, '10 KB'],
    [1023 * 1024, '1023 KB'],
    [1024 ** 2, '1.0 MB'],
    [5.25 * 1024 ** 3, '5.3 GB'],
    [512 * 1024 ** 3, '512 GB'],
    [2 * 1024 ** 4, '2.0 TB'],
    [4096 * 1024 ** 4, '4096 TB'], // no unit past TB
  ])('%d bytes reads %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([undefined, null, -1, NaN])('%s reads as unknown', (bytes) => {
    expect(formatBytes(bytes)).toBe('—');
  });
});

describe('formatUptime', () => {
  it.each([
    [0, '0s'],
    [59, '59s'],
    [60, '1m'],
    [59 * 60 + 59, '59m'],
    [3600, '1h 0m'],
    [3 * 3600 + 25 * 60 + 7, '3h 25m'],
    [86400, '1d 0h'],
    [2 * 86400 + 3 * 3600 + 59 * 60, '2d 3h'],
    [400 * 86400, '400d 0h'],
    [90.9, '1m'],
  ])('%d seconds reads %s', (sec, text) => {
    expect(formatUptime(sec)).toBe(text);
  });
});
