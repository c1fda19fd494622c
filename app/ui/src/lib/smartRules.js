// The smart-playlist rule set: the fields and operators the editor offers, its quick presets, and
// the rule-set JSON text that the back end stores unchanged and evaluates.

const STRING_OPS = {
  Contains: 'contains',
  Equals: 'equals',
  NotContains: 'not contains',
  StartsWith: 'starts with',
  NotEquals: 'not equals',
  IsSet: 'is set',
  IsNotSet: 'is not set',
};

const NUMBER_OPS = {
  Equals: '=',
  NotEquals: '!=',
  GreaterThan: '>',
  GreaterOrEqual: '>=',
  LessThan: '<',
  LessOrEqual: '<=',
  IsSet: 'is set',
  IsNotSet: 'is not set',
};

function ops(labels, names) {
  return names.map((name) => ({ name, label: labels[name] }));
}

export const FIELDS = [
  { name: 'Title', label: 'Title', kind: 'string',
    operators: ops(STRING_OPS, ['Contains', 'Equals', 'NotContains', 'StartsWith']) },
  { name: 'Artist', label: 'Artist', kind: 'string',
    operators: ops(STRING_OPS, ['Contains', 'Equals', 'NotContains', 'IsSet', 'IsNotSet']) },
  { name: 'Album', label: 'Album', kind: 'string',
    operators: ops(STRING_OPS, ['Contains', 'Equals', 'NotContains', 'IsSet', 'IsNotSet']) },
  { name: 'AlbumArtist', label: 'Album Artist', kind: 'string',
    operators: ops(STRING_OPS, ['Contains', 'Equals', 'IsSet', 'IsNotSet']) },
  { name: 'Year', label: 'Year', kind: 'number',
    operators: ops(NUMBER_OPS, ['Equals', 'NotEquals', 'GreaterThan', 'GreaterOrEqual',
      'LessThan', 'LessOrEqual', 'IsSet', 'IsNotSet']) },
  { name: 'Rating', label: 'Rating', kind: 'number',
    operators: ops(NUMBER_OPS, ['Equals', 'GreaterOrEqual', 'LessOrEqual', 'IsSet', 'IsNotSet']) },
  { name: 'PlayCount', label: 'Play Count', kind: 'number',
    operators: ops(NUMBER_OPS, ['Equals', 'GreaterThan', 'GreaterOrEqual', 'LessThan',
      'LessOrEqual']) },
  { name: 'LastPlayed', label: 'Last Played', kind: 'date',
    operators: [{ name: 'InLastDays', label: 'in last (days)' },
      { name: 'IsSet', label: 'has been played' }, { name: 'IsNotSet', label: 'never played' }] },
  { name: 'DateAdded', label: 'Date Added', kind: 'date',
    operators: [{ name: 'InLastDays', label: 'in last (days)' }] },
  { name: 'Duration', label: 'Duration (sec)', kind: 'number',
    operators: ops(NUMBER_OPS, ['GreaterThan', 'GreaterOrEqual', 'LessThan', 'LessOrEqual']) },
  { name: 'SampleRate', label: 'Sample Rate', kind: 'number',
    operators: ops(NUMBER_OPS, ['Equals', 'GreaterThan', 'GreaterOrEqual', 'LessThan']) },
  { name: 'BitDepth', label: 'Bit Depth', kind: 'number',
    operators: ops(NUMBER_OPS, ['Equals', 'GreaterThan', 'GreaterOrEqual']) },
  { name: 'Codec', label: 'Codec', kind: 'string',
    operators: ops(STRING_OPS, ['Equals', 'NotEquals']) },
];

// A field only a stored rule set can hold (Genre, say) is a string field with Contains alone.
export function fieldOf(name) {
  return (
    FIELDS.find((field) => field.name === name) ?? {
      name,
      label: name,
      kind: 'string',
      operators: [{ name: 'Contains', label: 'contains' }],
    }
  );
}

export const LIMIT_OPTIONS = [null, 25, 50, 100, 250, 500];
export const SORT_OPTIONS = [
  { value: 'DateAdded', label: 'Date Added' },
  { value: 'Title', label: 'Title' },
  { value: 'Artist', label: 'Artist' },
  { value: 'Album', label: 'Album' },
  { value: 'Year', label: 'Year' },
  { value: 'Rating', label: 'Rating' },
  { value: 'PlayCount', label: 'Play Count' },
  { value: 'Duration', label: 'Duration' },
];

const rule = (field, operator, value) => ({ field, operator, value });

export const PRESETS = [
  { name: 'Recently Added', rules: [rule('DateAdded', 'InLastDays', '30')], matchAll: true,
    sortBy: 'DateAdded', sortDesc: true, limit: 100 },
  { name: 'Recently Played', rules: [rule('LastPlayed', 'InLastDays', '14')], matchAll: true,
    sortBy: 'LastPlayed', sortDesc: true, limit: 100 },
  { name: 'Never Played', rules: [rule('PlayCount', 'Equals', '0')], matchAll: true,
    sortBy: 'DateAdded', sortDesc: true, limit: null },
  { name: 'Most Played', rules: [rule('PlayCount', 'GreaterThan', '0')], matchAll: true,
    sortBy: 'PlayCount', sortDesc: true, limit: 100 },
  { name: 'Hi-Res Audio',
    rules: [rule('BitDepth', 'GreaterThan', '16'), rule('SampleRate', 'GreaterThan', '48000')],
    matchAll: false, sortBy: 'DateAdded', sortDesc: true, limit: null },
  { name: 'Long Tracks', rules: [rule('Duration', 'GreaterThan', '600')], matchAll: true,
    sortBy: 'Duration', sortDesc: true, limit: null },
];

export const hasNoValue = (operator) => operator === 'IsSet' || operator === 'IsNotSet';

// The text read as a base-10 integer: leading blanks and a sign allowed, reading stops at the
// first non-digit, and a text without a leading number gives 0.
export function leadingInteger(text) {
  const value = Number.parseInt(String(text ?? ''), 10);
  return Number.isNaN(value) || Object.is(value, -0) ? 0 : value;
}

function ruleValue({ field, operator, value }) {
  if (hasNoValue(operator)) return 'None';
  if (fieldOf(field).kind === 'string') return { String: value };
  return { Number: leadingInteger(value) };
}

// The rule-set JSON of the editor's state, members in their fixed order.
export function writeRules({ name, matchAll, limit, sortBy, sortDesc, rules }) {
  return JSON.stringify({
    id: 0,
    name,
    match_all: matchAll,
    limit: limit ?? null,
    order_by: { field: sortBy, descending: sortDesc },
    rules: rules.map((row) => ({
      field: row.field,
      operator: row.operator,
      value: ruleValue(row),
    })),
  });
}

function valueText(value) {
  if (value === null || typeof value !== 'object') return '';
  if ('String' in value) return String(value.String);
  if ('Number' in value) return String(value.Number);
  if (Array.isArray(value.Range)) return value.Range.join('-');
  if (value.Duration && 'secs' in value.Duration) return String(value.Duration.secs);
  return '';
}

// The editor's state from a stored rule set; throws on a text that is not JSON or has no rules.
export function readRules(text) {
  const parsed = JSON.parse(text);
  if (!parsed || !Array.isArray(parsed.rules)) throw new Error('rule set has no rules list');
  const state = {
    matchAll: parsed.match_all ?? true,
    limit: parsed.limit ?? null,
    rules: parsed.rules.map((r) => ({
      field: r.field,
      operator: r.operator,
      value: valueText(r.value),
    })),
  };
  if (parsed.order_by) {
    state.sortBy = parsed.order_by.field;
    state.sortDesc = parsed.order_by.descending;
  }
  return state;
}
