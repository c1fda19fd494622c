import { describe, expect, test } from 'vitest';
import { childrenForStack, compactFolderResults, flattenFolderTree, folderChain } from '../src/lib/folders.js';

const rows = (paths) =>
  flattenFolderTree(compactFolderResults(paths)).map((r) => [r.depth, r.segment, r.path, r.result]);

describe('folder results as a compact tree', () => {
  test('a long shared prefix becomes one row with the results indented below it', () => {
    expect(rows(['/music/rock/a', '/music/rock/b/c', '/music/rock/b/d'])).toEqual([
      [0, 'music/rock', '/music/rock', false],
      [1, 'a', '/music/rock/a', true],
      [1, 'b', '/music/rock/b', false],
      [2, 'c', '/music/rock/b/c', true],
      [2, 'd', '/music/rock/b/d', true],
    ]);
  });

  test('a result is never merged into its only child; siblings sort by segment', () => {
    expect(rows(['/x/zeta', '/x/alpha', '/x/alpha/deep/er'])).toEqual([
      [0, 'x', '/x', false],
      [1, 'alpha', '/x/alpha', true],
      [2, 'deep/er', '/x/alpha/deep/er', true],
      [1, 'zeta', '/x/zeta', true],
    ]);
  });

  test('any backslash makes backslash the separator of the full paths', () => {
    expect(rows(['C:\\M\\One', 'C:/M/Two'])).toEqual([
      [0, 'C:/M', 'C:\\M', false],
      [1, 'One', 'C:\\M\\One', true],
      [1, 'Two', 'C:\\M\\Two', true],
    ]);
  });
});

describe('folder tree walks', () => {
  const tree = [
    { path: '/music', name: 'music', children: [
      { path: '/music/Rock', name: 'Rock', children: [{ path: '/music/Rock/Live', name: 'Live', children: [] }] },
      { path: '/music/Rockabilly', name: 'Rockabilly', children: [] },
    ] },
  ];

  test('opening a path follows exact and prefix-plus-slash matches only', () => {
    expect(folderChain(tree, '/music/Rockabilly/').map((n) => n.name)).toEqual(['music', 'Rockabilly']);
    expect(folderChain(tree, '\\music\\Rock\\Live').map((n) => n.name)).toEqual(['music', 'Rock', 'Live']);
    // Below a leaf the walk stops at the leaf.
    expect(folderChain(tree, '/music/Rock/Live/2001').map((n) => n.name)).toEqual(['music', 'Rock', 'Live']);
    expect(folderChain(tree, '/elsewhere/x')).toEqual([]);
  });

  test('the stack lists the deepest folder found, skipping stacked paths not at their level', () => {
    expect(childrenForStack(tree, []).map((n) => n.name)).toEqual(['music']);
    expect(childrenForStack(tree, [{ path: '/music' }, { path: '/gone' }]).map((n) => n.name))
      .toEqual(['Rock', 'Rockabilly']);
  });
});
