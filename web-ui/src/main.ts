import { createApp } from 'vue'
import 'element-plus/dist/index.css'
import './style.css'
import App from './App.vue'
import { router } from './router'

// Element Plus components are imported by the files that use them, so each page's chunk carries
// only its own; the styles are the one stylesheet above.
createApp(App).use(router).mount('#app')
