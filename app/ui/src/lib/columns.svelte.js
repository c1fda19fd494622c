// One table's column widths: read from local storage when the table is made, dragged by the
// header's handles, stored again when a drag ends. Until the user has chosen widths, the
// defaults shrink to fit the table's width (`available`, set by the table).
import { TABLES, defaultWidths, fittedWidths, resizedWidth, textNeeds, widthsFrom } from './library.js';

export class ColumnWidths {
  chosen = $state({});
  stored = $state(false);
  available = $state(0);
  // What the text columns' longest cells need (textNeeds), once the table knows its tracks.
  needs = $state({});
  resizing = $state(null); // {column, startX, startWidth} while a handle is dragged
  // The widths drawn.
  widths = $derived(
    this.stored ? this.chosen : fittedWidths(this.table, this.chosen, this.available, this.needs),
  );

  constructor(table) {
    this.table = table;
    this.key = TABLES[table].key;
    this.columns = Object.keys(TABLES[table].columns);
    try {
      const text = localStorage.getItem(this.key);
      this.chosen = widthsFrom(table, text);
      this.stored = text !== null;
    } catch (error) {
      console.warn('Failed to load column widths:', error);
      this.chosen = defaultWidths(table);
    }
  }


  // The columns drawn, in order (a narrow table leaves some out until the user sets widths).
  get shown() {
    return Object.keys(this.widths);
  }

  get total() {
    return this.shown.reduce((sum, column) => sum + this.widths[column], 0);
  }

  #move = (event) => {
    const { column, startX, startWidth } = this.resizing;
    this.chosen[column] = resizedWidth(this.table, column, startWidth, startX, event.clientX);
  };

  #release = () => {
    try {
      localStorage.setItem(this.key, JSON.stringify(this.chosen));
    } catch (error) {
      console.warn('Failed to save column widths:', error);
    }
    this.resizing = null;
    document.removeEventListener('mousemove', this.#move);
    document.removeEventListener('mouseup', this.#release);
    document.body.style.cursor = '';
    document.body.style.userSelect = '';
  };

  start(column, event) {
    event.preventDefault();
    event.stopPropagation();
    // A drag starts from the widths on screen, and from then on they are the user's; a column
    // the fit left out comes back at its minimum.
    const minimums = TABLES[this.table].columns;
    this.chosen = Object.fromEntries(
      this.columns.map((c) => [c, this.widths[c] ?? minimums[c][1]]),
    );
    this.stored = true;
    this.resizing = { column, startX: event.clientX, startWidth: this.chosen[column] };
    document.addEventListener('mousemove', this.#move);
    document.addEventListener('mouseup', this.#release);
    document.body.style.cursor = 'col-resize';
    document.body.style.userSelect = 'none';
  }

  // Measures what `tracks` show in the text columns, in the font of `element`'s rows.
  measure(tracks, element) {
    if (!element) return;
    const context = document.createElement('canvas').getContext('2d');
    if (!context) return;
    const style = getComputedStyle(element);
    context.font = `${style.fontWeight} 13px ${style.fontFamily}`;
    this.needs = textNeeds(tracks, (text) => context.measureText(text).width);
  }

  // Ends a drag that is still going when the table goes away.
  dispose() {
    if (this.resizing) this.#release();
  }
}
