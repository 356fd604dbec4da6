import { createRouter, createWebHistory } from 'vue-router'
import App from './App.vue'
import SearchPage from './views/SearchPage.vue'

export default createRouter({
  history: createWebHistory(),
  routes: [
    { path: '/', name: 'home', component: App },
    { path: '/search', name: 'search', component: SearchPage },
  ],
})
