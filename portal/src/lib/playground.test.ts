import { describe, expect, it } from 'vitest';
import { requestPreview } from './playground';

describe('requestPreview', () => {
  it.each([
    ['parsed arguments', '{"id": 1}', { id: 1 }],
    ['an empty object', '{}', {}],
    ['text that is not JSON yet, as typed', '{"id": ', '{"id": '],
  ])('%s', (_n, text, args) => {
    expect(JSON.parse(requestPreview('/mcp/shop', 'get_customers_by_pk', text))).toEqual({
      endpoint: '/mcp/shop',
      method: 'tools/call',
      params: { name: 'get_customers_by_pk', arguments: args },
    });
  });
});
