// Escape closes a dialog while it is shown.
import { onBeforeUnmount, watch } from 'vue'

export function useEscapeToClose(visible, close) {
  const onKey = (e) => {
    if (e.key === 'Escape') close()
  }
  const stop = () => window.removeEventListener('keydown', onKey)
  watch(
    visible,
    (shown) => {
      stop()
      if (shown) window.addEventListener('keydown', onKey)
    },
    { immediate: true },
  )
  onBeforeUnmount(stop)
}
