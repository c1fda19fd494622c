// Search folder results shown as a compact tree.

// Builds the tree of result paths; nodes are {segment, path, result, children}. A node's path
// is its segments joined by the separator, led by one when the result path was absolute.
export function compactFolderResults(paths) {
  const sep = paths.some((p) => p.includes('\\')) ? '\\' : '/';
  const root = { children: [] };
  for (const path of paths) {
    const parts = path.replaceAll('\\', '/').split('/').filter((s) => s !== '');
    // A path from the root keeps its leading separator, so it still names the folder.
    const lead = /^[\\/]/.test(path) ? sep : '';
    let node = root;
    parts.forEach((segment, depth) => {
      let child = node.children.find((c) => c.segment === segment);
      if (!child) {
        child = { segment, path: lead + parts.slice(0, depth + 1).join(sep), result: false, children: [] };
        node.children.push(child);
      }
      node = child;
    });
    if (node !== root) node.result = true;
  }
  const order = (a, b) => a.segment.localeCompare(b.segment);
  const compact = (node) => {
    node.children.forEach(compact);
    while (!node.result && node.children.length === 1) {
      const [child] = node.children;
      node.segment = `${node.segment}/${child.segment}`;
      node.path = child.path;
      node.result = child.result;
      node.children = child.children;
    }
    node.children.sort(order);
  };
  root.children.forEach(compact);
  return root.children.sort(order);
}

// The tree depth first, one row per node: {segment, path, result, depth}.
export function flattenFolderTree(nodes, depth = 0, rows = []) {
  for (const node of nodes) {
    rows.push({ segment: node.segment, path: node.path, result: node.result, depth });
    flattenFolderTree(node.children, depth + 1, rows);
  }
  return rows;
}

const normalise = (path) => String(path ?? '').replaceAll('\\', '/').replace(/\/+$/, '');

// The chain of folder nodes from the root to `target`: at each level the first node whose path
// equals the target or is a prefix of it followed by "/"; empty when nothing matched.
export function folderChain(tree, target) {
  const wanted = normalise(target);
  const chain = [];
  let level = tree ?? [];
  for (;;) {
    const node = level.find((n) => {
      const path = normalise(n.path);
      return path === wanted || wanted.startsWith(`${path}/`);
    });
    if (!node) break;
    chain.push(node);
    if (normalise(node.path) === wanted || !node.children?.length) break;
    level = node.children;
  }
  return chain;
}

// The children listed for a stack of opened folders: walk from the root along the stack,
// skipping a stacked path not found at its level.
export function childrenForStack(tree, stack) {
  let level = tree ?? [];
  for (const entry of stack) {
    const node = level.find((n) => n.path === entry.path);
    if (node) level = node.children ?? [];
  }
  return level;
}
