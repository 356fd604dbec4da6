// One modal at a time, others wait in line. A dialog is a title, text lines
// and buttons; showing it gives a promise of the value of the button pressed
// (or of `dismissValue` when it is closed otherwise).
import { reactive } from 'vue'

const state = reactive({ current: null, queue: [] })

export function showDialog({ title, text = '', lines = [], buttons, dismissValue = null, kind = 'info' }) {
  return new Promise((resolve) => {
    const dialog = { title, text, lines, buttons, dismissValue, kind, resolve }
    if (state.current) state.queue.push(dialog)
    else state.current = dialog
  })
}

export function answerDialog(value) {
  const dialog = state.current
  if (!dialog) return
  state.current = state.queue.shift() ?? null
  dialog.resolve(value)
}

// The error dialog: the message with its line breaks and "Понятно".
export function showError(text) {
  return showDialog({ title: '', text, buttons: [{ label: 'Понятно', value: true, primary: true }], dismissValue: true, kind: 'error' })
}

export function useDialogState() {
  return state
}
