// One table's column widths: read from local storage when the table is made, dragged by the
// header's handles, stored again when a drag ends.
import { TABLES, defaultWidths, resizedWidth, widthsFrom } from './library.js';

export class ColumnWidths {
  widths = $state({});
  resizing = $state(null); // {column, startX, startWidth} while a handle is dragged

  constructor(table) {
    this.table = table;
    this.key = TABLES[table].key;
    this.columns = Object.keys(TABLES[table].columns);
    try {
      this.widths = widthsFrom(table, localStorage.getItem(this.key));
    } catch (error) {
      console.warn('Failed to load column widths:', error);
      this.widths = defaultWidths(table);
    }
  }

  get total() {
    return this.columns.reduce((sum, column) => sum + this.widths[column], 0);
  }

  #move = (event) => {
    const { column, startX, startWidth } = this.resizing;
    this.widths[column] = resizedWidth(this.table, column, startWidth, startX, event.clientX);
  };

  #release = () => {
    try {
      localStorage.setItem(this.key, JSON.stringify(this.widths));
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
    this.resizing = { column, startX: event.clientX, startWidth: this.widths[column] };
    document.addEventListener('mousemove', this.#move);
    document.addEventListener('mouseup', this.#release);
    document.body.style.cursor = 'col-resize';
    document.body.style.userSelect = 'none';
  }

  // Ends a drag that is still going when the table goes away.
  dispose() {
    if (this.resizing) this.#release();
  }
}
