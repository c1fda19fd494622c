// An action that focuses its element once it is in the page. The autofocus attribute does not
// serve a dialog opened by a click: the element is focused only while nothing else has the focus,
// and the button that opened the dialog has it.
export function focusOnMount(node) {
  node.focus();
}
