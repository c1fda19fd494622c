// Pure rules of the library view: search folder results, album groups, track cells, column
// widths, list windows and the drop rule.
import { albumTitle, artistName, compactSampleRate, formatBitDepth, formatDurationMs } from './format.js';

const collator = new Intl.Collator();
const byText = (a, b) => collator.compare(a, b);

// The text after the last "/" or "\".
export function baseName(path) {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

const segmentsOf = (path) => path.replace(/\\/g, '/').split('/').filter((s) => s !== '');

// ---- Folder results of a search ----

// The answered folder paths as a tree: common stems joined into one row, results clickable.
// An absolute "/" path keeps its leading "/" in its top row's label: on Linux the root is "/".
export function buildFolderResultTree(paths) {
  const separator = paths.some((p) => p.includes('\\')) ? '\\' : '/';
  const root = { children: [] };
  for (const path of paths) {
    const segments = segmentsOf(path);
    if (segments.length === 0) continue;
    const lead = separator === '/' && path.startsWith('/') ? '/' : '';
    let node = root;
    for (const name of segments) {
      const segment = node === root ? lead + name : name;
      let child = node.children.find((c) => c.segment === segment);
      if (!child) {
        const fullPath = node === root ? segment : node.fullPath + separator + segment;
        child = { segment, fullPath, isResult: false, children: [] };
        node.children.push(child);
      }
      node = child;
    }
    node.isResult = true;
    node.fullPath = path;
  }
  const compress = (node) => {
    while (!node.isResult && node.children.length === 1) {
      const [child] = node.children;
      node.segment = `${node.segment}/${child.segment}`;
      node.fullPath = child.fullPath;
      node.isResult = child.isResult;
      node.children = child.children;
    }
    node.children.forEach(compress);
    node.children.sort((a, b) => byText(a.segment, b.segment));
    return node;
  };
  return root.children.map(compress).sort((a, b) => byText(a.segment, b.segment));
}

// Depth-first rows of a folder-result forest.
export function flattenFolderTree(nodes, depth = 0, rows = []) {
  for (const node of nodes) {
    rows.push({ label: node.segment, depth, isResult: node.isResult, fullPath: node.fullPath });
    flattenFolderTree(node.children, depth + 1, rows);
  }
  return rows;
}

// ---- Album groups ----

// The folder a path lies in; empty without a separator or when the only one leads.
export function parentFolder(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut <= 0 ? '' : path.slice(0, cut);
}

const discOf = (track) => track.disc_number ?? null;

function splitByDisc(folder, tracks) {
  const discs = [...new Set(tracks.map(discOf))];
  if (discs.length === 1) return [{ folder, disc: discs[0], tracks }];
  if (discs.includes(null)) return [{ folder, disc: null, tracks }];
  return discs
    .sort((a, b) => a - b)
    .map((disc) => ({ folder, disc, tracks: tracks.filter((t) => discOf(t) === disc) }));
}

function commonEnding(labels) {
  let ending = labels[0];
  for (const label of labels.slice(1)) {
    let n = 0;
    while (n < ending.length && n < label.length && ending.at(-1 - n) === label.at(-1 - n)) n += 1;
    ending = n === 0 ? '' : ending.slice(-n);
  }
  return ending;
}

function folderLabels(groups) {
  const segments = groups.map((g) => segmentsOf(g.folder));
  const shortest = Math.min(...segments.map((s) => s.length));
  const first = segments[0];
  const lead = (n) => segments.every((list) => list[n] === first[n]);
  const tail = (n) => segments.every((list) => list.at(-1 - n) === first.at(-1 - n));
  let p = 0;
  while (p < shortest && lead(p)) p += 1;
  let s = 0;
  while (s < shortest && tail(s)) s += 1;
  s = Math.max(0, Math.min(s, shortest - p - 1));
  const labels = segments.map((list) => list.slice(p, list.length - s).join('/'));
  const ending = commonEnding(labels);
  if (ending.length < 3) return labels;
  return labels.map((label) => {
    let end = label.length - ending.length;
    while (end < label.length && !' -_.'.includes(label[end])) end += 1;
    const kept = label.slice(0, end).trimEnd();
    return kept === '' ? label : kept;
  });
}

// The album's tracks as the detail shows them: one group per folder and disc, with labels.
export function groupAlbumTracks(tracks) {
  if (tracks.length === 0) return [];
  const byFolder = new Map();
  for (const track of tracks) {
    const folder = parentFolder(track.path);
    if (!byFolder.has(folder)) byFolder.set(folder, []);
    byFolder.get(folder).push(track);
  }
  const groups = [...byFolder].flatMap(([folder, list]) => splitByDisc(folder, list));
  if (groups.length === 1) return [{ ...groups[0], key: 'single', label: '' }];

  const discs = new Set(groups.map((g) => g.disc));
  const discMode = !discs.has(null) && discs.size >= 2;
  groups.sort(
    discMode
      ? (a, b) => a.disc - b.disc || byText(a.folder, b.folder)
      : (a, b) => byText(a.folder, b.folder) || (a.disc ?? 0) - (b.disc ?? 0),
  );
  const labels = discMode ? groups.map((g) => `Disc ${g.disc}`) : folderLabels(groups);
  return groups.map((group, i) => ({
    ...group,
    key: `${group.folder}\t${group.disc ?? 'null'}`,
    label: labels[i] === '' ? group.folder : labels[i],
  }));
}

// ---- Track cells ----

export const titleCell = (track) => track.title || baseName(track.path ?? '');
export const artistCell = (track) => artistName(track.artist);
export const albumCell = (track) => albumTitle(track.album);
export const durationCell = (track) =>
  track.duration ? formatDurationMs(track.duration * 1000) : '--:--';
export const formatCell = (track) => (track.codec ? track.codec.toUpperCase() : '?');
export const qualityCell = (track) =>
  `${formatBitDepth(track.bit_depth || 16)} ${compactSampleRate(track.sample_rate)}`;

// The parts that exist, joined by " · " (a missing year leaves no stray separator).
export const joinParts = (...parts) =>
  parts.filter((part) => part !== null && part !== undefined && part !== '').join(' · ');

// The number shown in a row: the position in the list, or in an album table the track number.
export const rowNumber = (track, position, byTrackNumber) =>
  byTrackNumber && track.track_number ? track.track_number : position + 1;

// ---- Track tables ----

// Every column a track table can show: its header label; [default, minimum] width in px (a
// minimum leaves room for the upper-case label, the quality's for its whole text
// "24-bit 192.0kHz"); what its cell shows (`actions`: the row's number, which gives way to its
// Play and Add to Queue buttons; `text` or `badge`: what `cell` gives for the track); and how
// (`tone`, `numeric` digits of one width). `flexible` columns hold text and take the room there
// is, the title the most (`grow`); a fitted one may give way to `floor` (its label still whole),
// below the minimum a drag stops at. The others hold numbers and short codes of a known width.
export const TRACK_COLUMNS = {
  num: { label: '#', width: [56, 40], shows: 'actions', tone: 'muted', numeric: true },
  title: { label: 'Title', width: [300, 100], shows: 'text', cell: titleCell, tone: 'primary', flexible: true, grow: 2, floor: 80 },
  artist: { label: 'Artist', width: [200, 80], shows: 'text', cell: artistCell, tone: 'secondary', flexible: true, grow: 1, floor: 64 },
  album: { label: 'Album', width: [200, 80], shows: 'text', cell: albumCell, tone: 'secondary', flexible: true, grow: 1, floor: 64 },
  duration: { label: 'Duration', width: [84, 82], shows: 'text', cell: durationCell, tone: 'secondary', numeric: true },
  format: { label: 'Format', width: [76, 70], shows: 'badge', cell: formatCell },
  quality: { label: 'Quality', width: [124, 120], shows: 'text', cell: qualityCell, tone: 'secondary', numeric: true },
};

// A table too narrow for every column at its floor leaves these out, in this order, rather
// than scroll sideways (the codec badge first: the quality beside it says the most).
const DROPPED_FIRST = ['format', 'album', 'artist'];

// A table's columns in order, as {column: [default, minimum]}; `widths` overrides a column's.
const trackTable = (key, columns, widths = {}) => ({
  key,
  columns: Object.fromEntries(columns.map((c) => [c, widths[c] ?? TRACK_COLUMNS[c].width])),
});

const EVERY_COLUMN = Object.keys(TRACK_COLUMNS);
const ALBUM_COLUMNS = ['num', 'title', 'duration', 'format', 'quality'];

export const TABLES = {
  tracks: trackTable('kestu-tracks-column-widths-v2', EVERY_COLUMN),
  folder: trackTable('kestu-folder-column-widths-v2', EVERY_COLUMN),
  album: trackTable('kestu-album-column-widths-v2', ALBUM_COLUMNS, { title: [400, 100] }),
  artist: trackTable('kestu-artist-column-widths-v2', ALBUM_COLUMNS),
};

export function defaultWidths(table) {
  return Object.fromEntries(Object.entries(TABLES[table].columns).map(([c, [d]]) => [c, d]));
}

// The stored record laid over the defaults; a stored text that is not a JSON object throws.
export function widthsFrom(table, text) {
  const widths = defaultWidths(table);
  if (text === null || text === undefined) return widths;
  const stored = JSON.parse(text);
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) {
    throw new Error('stored column widths are not an object');
  }
  for (const column of Object.keys(widths)) {
    if (typeof stored[column] === 'number' && Number.isFinite(stored[column])) {
      widths[column] = stored[column];
    }
  }
  return widths;
}

const sumOf = (values) => values.reduce((sum, value) => sum + value, 0);

// How wide each text column needs to be to show its longest cell whole, in px, with the cell's
// padding: `measure` gives a text's drawn width.
export function textNeeds(tracks, measure) {
  const needs = {};
  for (const [column, { flexible, cell }] of Object.entries(TRACK_COLUMNS)) {
    if (!flexible) continue;
    let widest = 0;
    for (const track of tracks) widest = Math.max(widest, measure(cell(track)));
    needs[column] = Math.ceil(widest) + CELL_PADDING;
  }
  return needs;
}

// A cell's padding on both sides, and a pixel for rounding.
const CELL_PADDING = 21;

// Takes up to `amount` px from (or, negative, gives to) `group`, each column in proportion to
// what it can give or take before `limit`; what was moved.
function share(out, group, amount, limit) {
  const room = (column) => Math.max(0, amount > 0 ? out[column] - limit(column) : limit(column) - out[column]);
  const total = sumOf(group.map(room));
  if (total <= 0 || amount === 0) return 0;
  const part = Math.min(1, Math.abs(amount) / total);
  let moved = 0;
  for (const column of group) {
    const step = Math.min(room(column), Math.ceil(room(column) * part));
    out[column] += amount > 0 ? -step : step;
    moved += step;
  }
  return moved;
}

// The widths drawn in `available` px, of the columns shown there: the columns share the room
// there is. Text columns first take or give what their longest cell needs (`needs`, when
// known); more spare room then widens them by their `grow`, and a row still too wide narrows
// them to their minimums, then the others to theirs, then the text columns to their floors;
// columns that do not fit even so are left out (DROPPED_FIRST). Without a width to fit (0),
// every column at its given width.
export function fittedWidths(table, widths, available, needs = {}) {
  if (!(available > 0)) return widths;
  const columns = TABLES[table].columns;
  const minimum = (column) => columns[column][1];
  const floor = (column) => TRACK_COLUMNS[column].floor ?? minimum(column);
  let names = Object.keys(widths);
  for (const dropped of DROPPED_FIRST) {
    if (sumOf(names.map(floor)) <= available) break;
    if (names.length > 2) names = names.filter((column) => column !== dropped);
  }
  const out = Object.fromEntries(names.map((column) => [column, widths[column]]));
  const flexible = names.filter((column) => TRACK_COLUMNS[column].flexible);
  const fixed = names.filter((column) => !TRACK_COLUMNS[column].flexible);
  const need = (column) => Math.max(minimum(column), needs[column] ?? out[column]);
  let excess = sumOf(Object.values(out)) - available;
  if (excess < 0) {
    // Short columns first grow to what their text needs, then all by their weights.
    excess += share(out, flexible.filter((column) => needs[column] > out[column]), excess, need);
    const weights = sumOf(flexible.map((column) => TRACK_COLUMNS[column].grow));
    if (excess < 0 && weights > 0) {
      const spare = -excess;
      for (const column of flexible) {
        out[column] = Math.floor(out[column] + (spare * TRACK_COLUMNS[column].grow) / weights);
      }
    }
    return out;
  }
  for (const [group, least] of [[flexible, need], [flexible, minimum], [fixed, minimum], [flexible, floor]]) {
    if (excess <= 0) break;
    excess -= share(out, group, excess, least);
  }
  return out;
}

export const resizedWidth = (table, column, startWidth, startX, x) =>
  Math.max(TABLES[table].columns[column][1], startWidth + (x - startX));

// ---- Virtual list ----

// The items [first, last) drawn for a scroll offset.
export function visibleRange(scrollTop, viewportHeight, itemHeight, count, overscan) {
  const first = Math.max(0, Math.floor(scrollTop / itemHeight) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + viewportHeight) / itemHeight) + overscan);
  return { first, last: Math.max(first, last) };
}

// ---- Context menu ----

// Where a menu of size w × h opened at (x, y) stays inside a window of size W × H.
export function clampMenu(x, y, w, h, W, H) {
  return { x: x + w > W ? W - w - 8 : x, y: y + h > H ? H - h - 8 : y };
}

// ---- Folder browser ----

export function folderName(path) {
  const name = baseName(path);
  return name === '' ? path : name;
}

// The node at `path`, found depth first (a node before its children).
function findNode(nodes, path) {
  for (const node of nodes) {
    if (node.path === path) return node;
    const below = node.children?.length ? findNode(node.children, path) : null;
    if (below) return below;
  }
  return null;
}

// The children of the node at `path`; empty when there is none.
export const subfoldersOf = (nodes, path) =>
  path === null ? [] : (findNode(nodes, path)?.children ?? []);

// ---- Dropped paths ----

// Files a drop plays at once. Every format the scanner reads is here (opus, wv, ape, wma and aif
// too), so none of them is sent off to be scanned as a folder and fail.
const AUDIO_ENDINGS = [
  '.flac', '.wav', '.mp3', '.aac', '.ogg', '.m4a', '.aiff', '.alac', '.dsd', '.dsf', '.dff',
  '.opus', '.wv', '.ape', '.wma', '.aif',
];

export const isAudioFile = (path) => {
  const lower = path.toLowerCase();
  return AUDIO_ENDINGS.some((ending) => lower.endsWith(ending));
};
