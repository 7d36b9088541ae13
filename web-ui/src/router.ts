import { markRaw } from 'vue'
import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import { Avatar, Calendar, Collection, FolderOpened, Goods, List, Monitor, Promotion, Setting, Shop, Sunrise, Timer, User, VideoCamera } from '@element-plus/icons-vue'

// One entry per console page; the left menu is built from the routes that carry a title, so a
// new page (task groups, execution centre, publication, backups...) is one more entry here.
export const pages: RouteRecordRaw[] = [
  { path: '/products', name: 'products', component: () => import('./views/ProductsView.vue'), meta: { title: '商品管理', icon: markRaw(Goods) } },
  { path: '/videos', name: 'videos', component: () => import('./views/VideosView.vue'), meta: { title: '视频库', icon: markRaw(VideoCamera) } },
  { path: '/task-groups', name: 'task-groups', component: () => import('./views/TaskGroupsView.vue'), meta: { title: '任务计划', icon: markRaw(List) } },
  { path: '/today', name: 'today', component: () => import('./views/TodayView.vue'), meta: { title: '今日任务', icon: markRaw(Sunrise) } },
  { path: '/execution-center', name: 'execution-center', component: () => import('./views/ExecutionCenterView.vue'), meta: { title: '执行中心', icon: markRaw(Monitor) } },
  { path: '/profiles', name: 'profiles', component: () => import('./views/ProfilesView.vue'), meta: { title: '豆包 Profile', icon: markRaw(User) } },
  { path: '/publication-tasks', name: 'publication-tasks', component: () => import('./views/PublicationTasksView.vue'), meta: { title: '发布任务', icon: markRaw(Promotion), badge: 'waiting-tasks' } },
  { path: '/publication-batches', name: 'publication-batches', component: () => import('./views/PublicationBatchesView.vue'), meta: { title: '批量发布', icon: markRaw(Calendar) } },
  { path: '/publication-scheduler', name: 'publication-scheduler', component: () => import('./views/PublicationSchedulerView.vue'), meta: { title: '发布调度', icon: markRaw(Timer) } },
  { path: '/seller-centre', name: 'seller-centre', component: () => import('./views/SellerCentreView.vue'), meta: { title: '卖家中心店铺', icon: markRaw(Shop) } },
  { path: '/cards', name: 'cards', component: () => import('./views/CardsView.vue'), meta: { title: '创意卡', icon: markRaw(Collection) } },
  { path: '/backups', name: 'backups', component: () => import('./views/BackupsView.vue'), meta: { title: '备份与存储', icon: markRaw(FolderOpened) } },
  { path: '/account', name: 'account', component: () => import('./views/AccountView.vue'), meta: { title: '会员与更新', icon: markRaw(Avatar) } },
  { path: '/settings', name: 'settings', component: () => import('./views/SettingsView.vue'), meta: { title: '系统设置', icon: markRaw(Setting) } },
]

export const router = createRouter({
  // The console answers index.html for every path that is not a file, so history URLs reload.
  history: createWebHistory(),
  routes: [{ path: '/', redirect: '/products' }, ...pages, { path: '/:rest(.*)*', redirect: '/products' }],
})

router.afterEach((to) => {
  const title = typeof to.meta.title === 'string' ? to.meta.title : ''
  document.title = title ? `${title} - Korvel 控制台` : 'Korvel 控制台'
})
