import { createApp } from 'vue'
import AppRoot from './AppRoot.vue'
import router from './router.js'
import { installLibraryFetch } from './api/http.js'
import { getConfig } from './api/config.js'
import { installDialogKeys } from './components/dialogs/useDialogClose.js'
import './style.css'

async function bootstrap() {
  installLibraryFetch()
  installDialogKeys()
  try {
    // Learn the library epoch before any component sends a library request.
    await getConfig()
  } catch (err) {
    console.warn('config not loaded at start:', err)
  }
  createApp(AppRoot).use(router).mount('#app')
}

bootstrap()
