import { describe, expect, it } from 'vitest';
import { accessNote, kScreens, noAccessText, parseAccess, routesFor, screensFor, type ReportsLevel } from './access';

describe('what each reports permission reads and shows', () => {
  // The contract of the server: "own" reads its own entries and the docs of the tools it may
  // call; the configuration and the runtime reports need "all"; "none" reads nothing.
  it.each<[ReportsLevel, string[], string[]]>([
    ['none', [], []],
    ['own', ['recent', 'mcp-docs'], ['Dashboard', 'Audit Log', 'Playground', 'MCP Docs']],
    ['all', ['recent', 'config', 'mcp-docs', 'runtime', 'runtime-history'], [...kScreens]],
  ])('%s', (level, routes, screens) => {
    expect(routesFor(level)).toEqual(routes);
    expect(screensFor(level)).toEqual(screens);
  });
});

describe('parseAccess', () => {
  it.each([
    ['a role with own', { identity: 'alice', role: 'support', reports: 'own' }, { identity: 'alice', role: 'support', reports: 'own' }],
    ['authentication off', { identity: '', role: '', reports: 'all' }, { identity: '', role: '', reports: 'all' }],
    ['missing names read as empty', { reports: 'none' }, { identity: '', role: '', reports: 'none' }],
  ])('%s', (_n, body, want) => expect(parseAccess(body)).toEqual(want));

  // An answer without a known level is an error, never read as some level.
  it.each([
    ['no level', { identity: 'alice' }, 'unknown reports permission undefined'],
    ['another word', { reports: 'everything' }, 'unknown reports permission "everything"'],
    ['a level of another type', { reports: 2 }, 'unknown reports permission 2'],
    ['no body', null, 'unknown reports permission undefined'],
  ])('%s', (_n, body, message) => expect(() => parseAccess(body)).toThrow(message));
});

describe('what the portal says about the permission', () => {
  it('says plainly that "own" shows the own calls only, and nothing for "all"', () => {
    expect(accessNote({ identity: 'alice', role: 'support', reports: 'own' })).toContain(
      "You see your own calls only: your role's reports permission is own.",
    );
    expect(accessNote({ identity: 'alice', role: 'support', reports: 'all' })).toBe('');
    expect(accessNote({ identity: '', role: '', reports: 'all' })).toBe('');
  });

  it('tells a caller with "none" who it is, what it may not read and how the role gets access', () => {
    const text = noAccessText({ identity: 'bob', role: 'auditor', reports: 'none' }).join('\n');
    expect(text).toContain('Signed in as bob (role auditor)');
    expect(text).toContain("Your role's reports permission is none");
    expect(text).toContain('velmo auth role set-reports auditor own');
  });
});
