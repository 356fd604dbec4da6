// An editor's display modes: full screen and distraction-free (both lay the
// editor over the whole window with its toolbar fixed, and give back what
// was there when the last of them ends), the focus mode that dims all but
// the current paragraph, and the automatic centring of the cursor line.
import { ref } from 'vue'

// root: the editor's outer element (ref); editor: the editor (ref);
// fixedToolbar() and theme(): the props; setFixedToolbar(on): tells the
// shell.
export function useDisplayModes({ root, editor, fixedToolbar, theme, setFixedToolbar }) {
  const fullscreen = ref(false)
  const distractionFree = ref(false)
  const focusMode = ref(false)
  const autoCenter = ref(false)
  let saved = null // fixedToolbar and inline style before a display mode

  function toggleDisplayAid(flag) {
    flag.value = !flag.value
    editor.value?.view.dispatch(editor.value.state.tr)
  }

  // The template sees these flags unwrapped, so it calls these instead of
  // handing the flag over.
  const toggleFocusMode = () => toggleDisplayAid(focusMode)
  const toggleAutoCenter = () => toggleDisplayAid(autoCenter)

  function enterMode() {
    if (saved) return
    saved = { fixedToolbar: fixedToolbar(), style: root.value?.getAttribute('style') ?? '' }
    setFixedToolbar(true)
    const bg =
      getComputedStyle(document.documentElement).getPropertyValue('--editor-bg').trim() ||
      (theme() === 'dark' ? '#333' : '#fff')
    Object.assign(root.value.style, {
      position: 'fixed',
      top: '0',
      left: '0',
      width: '100%',
      height: '100%',
      zIndex: '9999',
      borderRadius: '0',
      background: bg,
    })
  }

  function leaveMode() {
    if (!saved) return
    setFixedToolbar(saved.fixedToolbar)
    if (saved.style) root.value.setAttribute('style', saved.style)
    else root.value.removeAttribute('style')
    saved = null
  }

  function toggleFullscreen() {
    if (fullscreen.value) {
      fullscreen.value = false
      if (!distractionFree.value) leaveMode()
    } else {
      enterMode()
      fullscreen.value = true
    }
  }

  function toggleDistractionFree() {
    if (distractionFree.value) {
      distractionFree.value = false
      if (!fullscreen.value) leaveMode()
    } else {
      enterMode()
      distractionFree.value = true
    }
  }

  return {
    fullscreen,
    distractionFree,
    focusMode,
    autoCenter,
    toggleFocusMode,
    toggleAutoCenter,
    toggleFullscreen,
    toggleDistractionFree,
  }
}
