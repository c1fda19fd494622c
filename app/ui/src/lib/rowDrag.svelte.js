// Reordering a list by dragging a row's handle onto another row (the queue panel, a regular
// playlist). While the drag lasts the document's cursor is "grabbing", text selection is off and
// the pointer is followed on the whole document; a release over another row calls
// `onDrop(source, target)` with the two row indexes. The drag ends in every case.
export class RowDrag {
  source = $state(null);
  target = $state(null);

  // `rows()` answers the list's row elements in order.
  constructor(rows, onDrop) {
    this.rows = rows;
    this.onDrop = onDrop;
  }

  get dragging() {
    return this.source !== null;
  }

  start = (event, index) => {
    event.preventDefault();
    event.stopPropagation();
    this.source = index;
    this.target = null;
    document.body.style.cursor = 'grabbing';
    document.body.style.userSelect = 'none';
    document.addEventListener('mousemove', this.#move);
    document.addEventListener('mouseup', this.#up);
  };

  enter(index) {
    if (this.dragging && index !== this.source) this.target = index;
  }

  leave() {
    if (this.dragging) this.target = null;
  }

  end = () => {
    this.source = null;
    this.target = null;
    document.body.style.cursor = '';
    document.body.style.userSelect = '';
    document.removeEventListener('mousemove', this.#move);
    document.removeEventListener('mouseup', this.#up);
  };

  // The row under the pointer: the first element there that is one of the list's rows.
  #rowAt(x, y) {
    const rows = [...this.rows()];
    const row = document.elementsFromPoint(x, y).find((element) => rows.includes(element));
    return row ? rows.indexOf(row) : null;
  }

  #move = (event) => {
    const index = this.#rowAt(event.clientX, event.clientY);
    this.target = index !== null && index !== this.source ? index : null;
  };

  #up = () => {
    const { source, target } = this;
    this.end();
    if (source !== null && target !== null && target !== source) this.onDrop(source, target);
  };
}
