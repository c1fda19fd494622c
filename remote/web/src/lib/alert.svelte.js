// The alert line: one message at a time, shown 2000 ms after the last one, cleared at 2100 ms.
export const alertState = $state({ message: '', error: false, visible: false });

let hideTimer = null;
let clearTimer = null;

export function showAlert(message, error = false) {
  alertState.message = message;
  alertState.error = error;
  alertState.visible = true;
  clearTimeout(hideTimer);
  clearTimeout(clearTimer);
  hideTimer = setTimeout(() => (alertState.visible = false), 2000);
  clearTimer = setTimeout(() => (alertState.message = ''), 2100);
}

export const showError = (message) => showAlert(message, true);
