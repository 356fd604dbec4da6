// The submission of a sync dialog's form: the spinner while it runs, the
// alert that shows why it failed, and no closing the dialog in between.
import { ref } from 'vue'
import { failureText } from '../../api/versions.js'

export function useFormSubmit(emit) {
  const saving = ref(false)
  const alert = ref('')

  // work() runs with the alert cleared and may set one of its own; a failure
  // it throws is told with `fallback` where the server gave no text.
  async function submit(work, fallback) {
    saving.value = true
    alert.value = ''
    try {
      await work()
    } catch (err) {
      alert.value = failureText(err, fallback)
    } finally {
      saving.value = false
    }
  }

  function close() {
    if (!saving.value) emit('close')
  }

  return { saving, alert, submit, close }
}
