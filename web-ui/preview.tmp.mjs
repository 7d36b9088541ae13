// scratch: screenshots of the pages with canned answers (not part of the project)
import { chromium } from 'playwright-core'
import http from 'node:http'
import fs from 'node:fs'
import path from 'node:path'
const dist = path.resolve('../resources/web-ui/dist')
const server = http.createServer((req, res) => {
  let p = path.join(dist, decodeURIComponent(req.url.split('?')[0]))
  if (!fs.existsSync(p) || fs.statSync(p).isDirectory()) p = path.join(dist, 'index.html')
  const type = p.endsWith('.js') ? 'text/javascript' : p.endsWith('.css') ? 'text/css' : 'text/html'
  res.writeHead(200, { 'Content-Type': type }); fs.createReadStream(p).pipe(res)
}).listen(0, '127.0.0.1')
await new Promise(r => server.once('listening', r))
const base = `http://127.0.0.1:${server.address().port}`
const png = fs.readFileSync('/tmp/preview/img.png')
const now = '2026-12-21T19:00:00+08:00'
const product = (id, name, n) => ({ id, name, features: '可折叠\n大容量 45L\n防水面料', tiktok_product_id: n ? '1729384756' : '', auto_quality_enabled: n % 2, default_publication_shop_id: '', main_image_id: n ? id + 'i0' : null, created_at: now, updated_at: now, image_count: n,
  images: Array.from({ length: n }, (_, i) => ({ id: id + 'i' + i, product_id: id, original_name: `图片${i}.png`, content_type: 'image/png', sha256: 'x' + i, sort_order: i, role: i ? 'secondary' : 'main', created_at: now })) })
const profiles = [
  { id: 'p1', name: '豆包-主号', local_path: '/home/op/.local/share/Korvel/profiles/豆包-主号', resolved_local_path: 'x', enabled: 1, status: 'available', daily_capacity: 6, cooldown_seconds: 480, priority: 100, daily_used: 2, last_error: '', login_state: 'logged_in', watermark_extension_installed: true, watermark_extension_ready: true, watermark_extension_approved: true, watermark_extension_version: '1.2.0', watermark_extension_message: '扩展已就绪', session_lock: null },
  { id: 'p2', name: '豆包-备用', local_path: '/home/op/.local/share/Korvel/profiles/豆包-备用', resolved_local_path: 'x', enabled: 0, status: 'attention', daily_capacity: 6, cooldown_seconds: 480, priority: 200, daily_used: 0, last_error: '未检测到去水印扩展', login_state: 'needs_attention', watermark_extension_installed: false, watermark_extension_ready: false, watermark_extension_approved: false, watermark_extension_version: '', watermark_extension_message: '未安装受控去水印扩展', session_lock: { purpose: '手工打开豆包', acquired_at: now, heartbeat_at: now, expires_at: '2026-12-21T21:00:00+08:00', can_release_interactive: true } },
  { id: 'p3', name: '新号', local_path: 'profiles/新号', resolved_local_path: 'x', enabled: 1, status: 'login_pending', daily_capacity: 6, cooldown_seconds: 480, priority: 100, daily_used: 0, last_error: '', login_state: 'not_logged_in', watermark_extension_installed: false, watermark_extension_ready: false, watermark_extension_approved: false, watermark_extension_version: '', watermark_extension_message: '未安装受控去水印扩展', session_lock: null },
]
const videos = { items: [
  { id: 'v1', product_id: 'a', product_name: '折叠收纳箱', country: '美国', language: '英语', status: 'generated', created_at: now, published_at: null, source_type: 'imported', original_filename: 'clip.mp4', thumbnail_status: 'ready', file_available: true, file_version: '1', thumbnail_available: true, thumbnail_version: '1' },
  { id: 'v2', product_id: 'a', product_name: '折叠收纳箱', country: '英国', language: '英语', status: 'published', created_at: now, published_at: now, source_type: 'generated', original_filename: null, thumbnail_status: 'pending', file_available: true, file_version: '1', thumbnail_available: false, thumbnail_version: '' },
  { id: 'v3', product_id: 'b', product_name: '便携榨汁杯', country: '泰国', language: '泰语', status: 'discarded', created_at: now, published_at: null, source_type: 'generated', original_filename: null, thumbnail_status: 'failed', file_available: false, file_version: '', thumbnail_available: false, thumbnail_version: '' },
], page: 1, page_size: 20, total: 3, total_pages: 1, status_counts: { generated: 1, published: 1, discarded: 1 }, status: 'all' }
const settings = { default_duration_seconds: 10, default_aspect_ratio: '9:16', default_videos_per_request: 1, default_global_prompt: '按照 TikTok 原生短视频的节奏……', worker_poll_seconds: 30, max_active_profiles: 1, worker_execution_mode: 'generate', auto_queue_daily_enabled: false, auto_queue_daily_time: '02:00', auto_queue_daily_at_time_only: true, generation_rest_every_tasks: 10, generation_rest_minutes: 30, captcha_rest_minutes: 60, lan_access_enabled: false, lan_access_password_configured: false, publishing_enabled: false, scheduled_publication_enabled: false, auto_quality_queue_enabled: false, quality_submission_delay_minutes: 0, quality_daily_limit_per_country: 5, western_quality_country_codes: ['US', 'GB', 'FR', 'DE', 'ES', 'MX'], default_publish_mode: 'manual', default_publish_slot: 'evening', default_publish_time: '20:00', max_daily_publications_per_account: 3, script_generation_model: 'cloud', deepseek_api_key_configured: true, doubao_api_key_configured: false }
const answers = {
  '/api/health': { status: 'ok', mode: 'local', version: '1.21.4', lan_access_enabled: false, auth_required: false, lan_addresses: [] },
  '/api/products': [product('a', '折叠收纳箱', 3), product('b', '便携榨汁杯', 0)],
  '/api/products/a': product('a', '折叠收纳箱', 3),
  '/api/profiles': profiles,
  '/api/video-assets/page': videos,
  '/api/video-assets/pending-thumbnails': [],
  '/api/settings': settings,
  '/api/creative-cards': [{ id: 'c1', name: '网红达人带货场景', creative_brief: '达人拿出商品向消费者介绍并引导购买，3 秒内激发购买欲，结尾多人与商品热闹互动。', created_at: now, updated_at: now }],
  '/api/system-creative-cards': [{ index: 0, name: '初次注意', brief: '商品自然进入日常场景，前三秒用一个动作或细节抓住注意力，特写展示可见卖点，结尾自然过渡到使用。' }, { index: 1, name: '第一视角体验', brief: '用户视角的一次真实操作，开场直接进入操作，穿插手部与商品细节，结尾停在使用后的自然画面。' }],
  '/api/products/a/auto-quality': { product_id: 'a', product_name: '折叠收纳箱', enabled: true, shop_id: '', shop_name: '', shop_options: [], ready: [], blocked: [], uncovered: [], issues: ['该商品还没有商品 ID 映射，请先在“商品 ID 管理”里为店铺与国家保存映射'] },
}
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'] })
const page = await browser.newPage({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' })
page.on('pageerror', e => console.log('PAGEERROR', e.message))
await page.route('**/api/**', async (route) => {
  const url = new URL(route.request().url())
  if (url.pathname.startsWith('/api/product-images/') || url.pathname.endsWith('/thumbnail')) return route.fulfill({ body: png, contentType: 'image/png' })
  const a = answers[url.pathname]
  if (a === undefined) return route.fulfill({ status: 422, json: { detail: [{ type: 'x', loc: ['body', 'name'], msg: '请填写创意卡名称和拍摄需求' }] } })
  return route.fulfill({ json: a })
})
for (const p of ['products', 'videos', 'profiles', 'cards', 'settings']) {
  await page.goto(`${base}/${p}`); await page.locator('.page-header h2').waitFor(); await page.waitForTimeout(600)
  await page.screenshot({ path: `/tmp/preview/${p}.png`, fullPage: true })
}
await page.goto(`${base}/products`); await page.locator('.page-header h2').waitFor(); await page.waitForTimeout(400)
await page.locator('[data-test=product-images]').first().click(); await page.waitForTimeout(800)
await page.screenshot({ path: `/tmp/preview/images.png` })
await page.keyboard.press('Escape'); await page.waitForTimeout(500)
await page.getByRole('button', { name: '自动质检就绪' }).first().click(); await page.waitForTimeout(800)
await page.screenshot({ path: `/tmp/preview/readiness.png` })
await page.goto(`${base}/videos`); await page.locator('.page-header h2').waitFor()
await page.locator('[data-test=video-import]').click(); await page.waitForTimeout(800)
await page.screenshot({ path: `/tmp/preview/import.png` })
await browser.close(); server.close()
