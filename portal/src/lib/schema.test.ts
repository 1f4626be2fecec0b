import { describe, expect, it } from 'vitest';
import { argumentRows, jsonError, prefillArguments, prefillValue, type JSONSchema } from './schema';

describe('prefillArguments', () => {
  it.each<[string, JSONSchema | undefined, unknown]>([
    ['no schema', undefined, {}],
    ['an object without properties', { type: 'object' }, {}],
    ['an object with empty properties', { type: 'object', properties: {} }, {}],
    [
      'each property by its type',
      {
        type: 'object',
        properties: {
          s: { type: 'string' },
          n: { type: 'number' },
          i: { type: 'integer' },
          b: { type: 'boolean' },
          a: { type: 'array', items: { type: 'string' } },
          o: { type: 'object' },
          x: {},
        },
      },
      { s: '', n: 0, i: 0, b: false, a: [], o: {}, x: null },
    ],
    [
      'a default wins over the enum, the enum over the type',
      {
        type: 'object',
        properties: {
          limit: { type: 'integer', default: 50, enum: [10, 20] },
          order: { type: 'string', enum: ['asc', 'desc'] },
          falsy: { type: 'boolean', default: false },
          nil: { type: 'string', default: null },
        },
      },
      { limit: 50, order: 'asc', falsy: false, nil: null },
    ],
    [
      'nested objects are filled recursively',
      {
        type: 'object',
        properties: {
          pk: { type: 'object', properties: { id: { type: 'integer' }, region: { type: 'string', enum: ['eu'] } } },
          filters: { properties: { status: { type: 'string' } } },
        },
      },
      { pk: { id: 0, region: 'eu' }, filters: { status: '' } },
    ],
    [
      'a nullable type is filled by its other type',
      { type: 'object', properties: { note: { type: ['null', 'string'] }, when: { type: ['string', 'null'] } } },
      { note: '', when: '' },
    ],
    ['a schema whose top level is not an object', { type: 'array' }, {}],
  ])('%s', (_name, schema, want) => {
    const text = prefillArguments(schema);
    expect(jsonError(text)).toBeNull();
    expect(JSON.parse(text)).toEqual(want);
  });

  it('stops at a self-referencing schema', () => {
    const node: JSONSchema = { type: 'object', properties: {} };
    node.properties!.child = node;
    expect(() => prefillValue(node)).not.toThrow();
  });
});

describe('argumentRows', () => {
  it('marks required arguments and names missing types and descriptions', () => {
    expect(
      argumentRows({
        type: 'object',
        required: ['id'],
        properties: { id: { type: 'integer', description: 'Primary key' }, note: {}, tag: { type: ['string', 'null'] } },
      }),
    ).toEqual([
      { name: 'id', required: true, type: 'integer', description: 'Primary key' },
      { name: 'note', required: false, type: 'any', description: '—' },
      { name: 'tag', required: false, type: 'string | null', description: '—' },
    ]);
    expect(argumentRows({ type: 'object' })).toEqual([]);
  });
});

describe('jsonError', () => {
  it.each(['{}', '[]', '{"a": [1, 2]}', 'null'])('%s parses', (text) => expect(jsonError(text)).toBeNull());
  it.each(['', '{', '{"a": }', "{'a': 1}", '{"a": 1,}'])('%j does not parse', (text) => expect(jsonError(text)).toMatch(/./));
});
