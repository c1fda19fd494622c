// Splits an album's tracks into groups by parent folder and disc, and labels the groups.

const parentFolder = (path) => {
  const text = String(path ?? '');
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  return cut < 0 ? '' : text.slice(0, cut);
};

const discOf = (track) => (track.disc_number == null ? null : Number(track.disc_number));

const segments = (folder) => folder.replaceAll('\\', '/').split('/').filter((s) => s !== '');

// Every group has a disc number and there are at least two distinct ones.
function discsLabelGroups(groups) {
  if (!groups.every((g) => g.disc != null)) return false;
  return new Set(groups.map((g) => g.disc)).size >= 2;
}

const isCutChar = (c) => /\s/.test(c) || c === '-' || c === '_' || c === '.';

// Cuts the longest common character suffix (at least 3 long) of two or more labels, moving the
// cut forward to the first separator at or after it; a label that would become empty stays.
function cutCommonSuffix(labels) {
  if (labels.length < 2) return labels;
  let suffix = 0;
  const shortest = Math.min(...labels.map((l) => l.length));
  while (
    suffix < shortest &&
    labels.every((l) => l[l.length - 1 - suffix] === labels[0][labels[0].length - 1 - suffix])
  ) {
    suffix++;
  }
  if (suffix < 3) return labels;
  return labels.map((label) => {
    let cut = label.length - suffix;
    while (cut < label.length && !isCutChar(label[cut])) cut++;
    const kept = label.slice(0, cut).trimEnd();
    return kept === '' ? label : kept;
  });
}

function labelGroups(groups) {
  if (discsLabelGroups(groups)) return groups.map((g) => `Disc ${g.disc}`);
  const parts = groups.map((g) => segments(g.folder));
  const fewest = Math.min(...parts.map((p) => p.length));
  let prefix = 0;
  while (prefix < fewest && parts.every((p) => p[prefix] === parts[0][prefix])) prefix++;
  let common = 0;
  while (
    common < fewest &&
    parts.every((p) => p[p.length - 1 - common] === parts[0][parts[0].length - 1 - common])
  ) {
    common++;
  }
  const suffix = Math.max(0, Math.min(common, fewest - prefix - 1));
  const labels = parts.map((p) => p.slice(prefix, p.length - suffix).join('/'));
  return cutCommonSuffix(labels);
}

// The groups of an album's tracks, each {folder, disc, label, tracks}, in display order; an
// album that yields a single group gives one group (shown ungrouped by the caller).
export function groupAlbumTracks(tracks) {
  const byFolder = new Map();
  for (const track of tracks) {
    const folder = parentFolder(track.path);
    if (!byFolder.has(folder)) byFolder.set(folder, []);
    byFolder.get(folder).push(track);
  }
  const groups = [];
  for (const [folder, folderTracks] of byFolder) {
    const discs = [...new Set(folderTracks.map(discOf))];
    if (discs.length === 1) {
      groups.push({ folder, disc: discs[0], tracks: folderTracks });
    } else if (!discs.includes(null)) {
      for (const disc of discs.sort((a, b) => a - b)) {
        groups.push({ folder, disc, tracks: folderTracks.filter((t) => discOf(t) === disc) });
      }
    } else {
      groups.push({ folder, disc: null, tracks: folderTracks });
    }
  }
  if (groups.length <= 1) return groups.map((g) => ({ ...g, label: g.folder }));

  const byDisc = discsLabelGroups(groups);
  const folderOrder = (a, b) => a.folder.localeCompare(b.folder);
  const discOrder = (a, b) => (a.disc ?? 0) - (b.disc ?? 0);
  groups.sort(byDisc ? (a, b) => discOrder(a, b) || folderOrder(a, b)
                     : (a, b) => folderOrder(a, b) || discOrder(a, b));
  const labels = labelGroups(groups);
  return groups.map((g, i) => ({ ...g, label: labels[i] || g.folder }));
}
