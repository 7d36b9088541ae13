// Console page benchmark: navigation to the complete first render of the execution centre with
// 200 timeline events and of the task-planning page with 500 groups, each against the products
// page with 10 products on the same console in the same run. Prints one JSON line with the
// medians (ms) and the ratios to the baseline. Not run by ./test.sh.
//
//   KORV_EXECUTABLE=build/korvel node bench/web_ui_bench.mjs [rounds]
//
// The page must be built (resources/web-ui/dist); playwright-core comes from the page's
// dependencies and drives the chromium on PATH.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import { createRequire } from 'node:module'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { consoleCall, endConsole, findOnPath, install, openBrowserPage, startConsole, storeFileOf } from '../web-ui/tests/harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(path.join(here, '..', 'web-ui', 'package.json'))
const { chromium } = require('playwright-core')

const ROUNDS = Number(process.argv[2] || 15)
const PRODUCTS = 10
const EVENTS = 200
const GROUPS = 500
// What the execution centre lists of its timeline: the console's default event limit.
const TIMELINE_ROWS = 50

function sql(store, statements) {
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', store], { input: statements })
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]
}

const chromePath = process.env.CHROMIUM || findOnPath(['chromium', 'chromium-browser'])
if (!chromePath) throw new Error('chromium on PATH')
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korv-web-ui-bench-'))
const installation = install(dir, chromePath)
const server = await startConsole(dir, installation, { appDirectory: 'Korvel-bench' })
const base = server.base
let browser
try {
  // Seed: products with an image, one task group per market row, the groups the planning page
  // pages through, and the timeline events of their jobs.
  const picture = path.join(dir, 'picture.png')
  execFileSync('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240', '-frames:v', '1', picture])
  const products = []
  for (let i = 0; i < PRODUCTS; ++i) {
    const product = await consoleCall(base, 'POST', '/api/products', { name: `商品 ${i + 1}`, features: '可折叠', tiktok_product_id: '', auto_quality_enabled: false, default_publication_shop_id: '' })
    const form = new FormData()
    form.append('role', 'main')
    form.append('image', new Blob([fs.readFileSync(picture)]), 'picture.png')
    await consoleCall(base, 'POST', `/api/products/${product.id}/images`, form)
    products.push(product)
  }
  const today = new Date()
  const groups = []
  for (let i = 0; i < GROUPS; ++i) {
    const date = new Date(today.getTime() + (i % 30) * 86400000)
    const scheduled = `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`
    groups.push(
      await consoleCall(base, 'POST', '/api/task-groups', {
        product_id: products[i % PRODUCTS].id,
        scheduled_date: scheduled,
        global_prompt: '展示商品外观与使用场景',
        language_tasks: [{ country: '美国', language: '英文', output_count: 1, prompt_mode: 'global', custom_prompt: '' }],
      }),
    )
  }
  const store = storeFileOf(installation)
  const jobIds = execFileSync('sqlite3', [store, 'SELECT id FROM generation_jobs LIMIT 200;']).toString().trim().split('\n')
  let events = 'BEGIN;\n'
  for (let i = 0; i < EVENTS; ++i) {
    const at = new Date(Date.UTC(2026, 11, 1, 0, 0, i)).toISOString().slice(0, 19)
    events += `INSERT INTO execution_events (id, generation_job_id, event_type, message, evidence_path, created_at) VALUES ` +
      `('${String(i).padStart(32, '0')}', '${jobIds[i % jobIds.length]}', 'generation_waiting', '正在等待豆包生成视频（第 ${i + 1} 次检查）', '', '${at}');\n`
  }
  sql(store, `${events}COMMIT;\n`)

  const opened = await openBrowserPage(chromium, chromePath, [])
  browser = opened.browser
  const page = opened.page
  // Each screen's complete first render, tested in the page at every animation frame.
  const screens = {
    products: { route: '/products', rows: ['.el-table__body-wrapper tbody tr', PRODUCTS] },
    execution_center: { route: '/execution-center', rows: ['[data-test=timeline] .el-table__body-wrapper tbody tr', TIMELINE_ROWS] },
  }
  // The planning page is measured once the console page has one.
  if (fs.readFileSync(path.join(here, '..', 'web-ui', 'src', 'router.ts'), 'utf8').includes("'/task-groups'")) {
    screens.task_groups = { route: '/task-groups', rows: ['.el-table__body-wrapper tbody tr', 20] }
  }
  const figures = Object.fromEntries(Object.keys(screens).map((name) => [name, []]))
  // Rounds interleave the screens, so a change of machine load falls on all of them alike.
  for (let round = -2; round < ROUNDS; ++round) {
    for (const [name, screen] of Object.entries(screens)) {
      await page.goto('about:blank')
      const start = process.hrtime.bigint()
      await page.goto(base + screen.route)
      await page.waitForFunction(([selector, count]) => document.querySelectorAll(selector).length >= count, screen.rows, { polling: 'raf', timeout: 30000 })
      const ms = Number(process.hrtime.bigint() - start) / 1e6
      if (round >= 0) figures[name].push(ms)
    }
  }
  const baseline = median(figures.products)
  const result = { rounds: ROUNDS, baseline: 'products page, 10 products', median_ms: {}, ratio_to_baseline: {} }
  for (const [name, values] of Object.entries(figures)) {
    result.median_ms[name] = Number(median(values).toFixed(1))
    result.ratio_to_baseline[name] = Number((median(values) / baseline).toFixed(2))
  }
  console.log(JSON.stringify(result))
} finally {
  await browser?.close()
  await endConsole(server.child, installation.records)
  fs.rmSync(dir, { recursive: true, force: true })
}
