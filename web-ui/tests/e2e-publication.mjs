// End-to-end test of the console's publication pages: seller-centre profiles and shops, mappings,
// publication tasks, batches and the scheduler, against the real korvel console on a loopback port
// with a temporary data root, in headless Debian chromium through playwright-core.
//
//   KORV_EXECUTABLE=/path/to/korvel KORV_FAKE_SELLER_CENTRE=/path/to/fake_seller_centre node tests/e2e-publication.mjs
//
// (fake_seller_centre is built with the C++ tests.)
// Optional: KORV_RESOURCE_SOURCE, CHROMIUM and KORV_SCREENSHOT_DIR as for tests/e2e.mjs.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { chromium } from 'playwright-core'
import {
  chromiumSwitches, endConsole, executableSource, findOnPath, install, openBrowserPage, recordedChromiumPids, resourceSource, startConsole, startFakeSite,
  startSellerCentreProgram, WAIT_MS, waitUntil,
} from './harness.mjs'

describe('publication pages', { concurrency: false }, () => {
  let dir, shots, installation, consoleProcess, base, browser, page, video, sellerCentre, sellerFake
  const pageErrors = []
  const ids = {}

  async function call(method, route, body) {
    const init = { method, headers: {} }
    if (body instanceof FormData) {
      init.body = body
    } else if (body !== undefined) {
      init.body = JSON.stringify(body)
      init.headers['Content-Type'] = 'application/json'
    }
    const answer = await fetch(base + route, init)
    const text = await answer.text()
    return { status: answer.status, body: text && answer.headers.get('content-type')?.includes('json') ? JSON.parse(text) : text }
  }

  async function api(method, route, body) {
    const answer = await call(method, route, body)
    assert.ok(answer.status >= 200 && answer.status < 300, `${method} ${route}: ${answer.status} ${JSON.stringify(answer.body)}`)
    return answer.body
  }

  async function switches(publishing, scheduled) {
    const settings = await api('GET', '/api/settings')
    await api('PUT', '/api/settings', { ...settings, publishing_enabled: publishing, scheduled_publication_enabled: scheduled })
  }

  // The store file of the temporary data root, written only to put a task into a state that
  // takes a seller-centre run to reach.
  function storeFile() {
    const found = execFileSync('find', [installation.dataHome, '-name', 'korvel.db', '-type', 'f']).toString().trim().split('\n').filter(Boolean)
    assert.equal(found.length, 1, `one store file under ${installation.dataHome}: ${found.join(', ')}`)
    return found[0]
  }

  function setTaskColumns(taskId, assignments) {
    // The console writes the same file meanwhile (its scheduler's heartbeat): wait for its lock
    // as the console's own connections do, instead of failing at the first busy answer.
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', storeFile(), `UPDATE publication_tasks SET ${assignments} WHERE id = '${taskId}';`])
  }

  const chromiumPids = () => recordedChromiumPids(installation.records)

  function field(scope, name) {
    return scope.locator(`input[data-test=${name}], textarea[data-test=${name}], [data-test=${name}] input, [data-test=${name}] textarea`).first()
  }

  async function choose(scope, name, optionText) {
    await scope.locator(`[data-test=${name}]`).first().click()
    await page.locator('.el-select-dropdown__item:visible').filter({ hasText: optionText }).first().click()
  }

  async function shot(name) {
    await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true, animations: 'disabled' })
  }

  async function open(route) {
    await page.goto(base + route)
    await page.locator('.page-header h2').waitFor()
  }

  async function closeMessages() {
    await page.evaluate(() => document.querySelectorAll('.el-message').forEach((node) => node.remove()))
  }

  async function errorMessageText() {
    const message = page.locator('.el-message--error').last()
    await message.waitFor({ timeout: WAIT_MS })
    return (await message.innerText()).trim()
  }

  function taskRow(text) {
    return page.locator('[data-test=task-table] .el-table__fixed-right .el-table__body tr, [data-test=task-table] .el-table__body tr').filter({ hasText: text }).first()
  }

  before(async () => {
    assert.ok(executableSource, 'KORV_EXECUTABLE names the korvel executable')
    assert.ok(fs.existsSync(path.join(resourceSource, 'web-ui', 'dist', 'index.html')), `built page files in ${resourceSource}/web-ui/dist`)
    const chromePath = process.env.CHROMIUM || findOnPath(['chromium', 'chromium-browser'])
    assert.ok(chromePath, 'chromium on PATH')
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korv-web-ui-pub-'))
    shots = process.env.KORV_SCREENSHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'korv-web-ui-pub-shots-'))
    fs.mkdirSync(shots, { recursive: true })
    video = path.join(dir, 'clip.mp4')
    execFileSync('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=3:size=320x240:rate=25', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', video])
    installation = install(dir, chromePath)
    // Publication runs follow the shipped flow file, as an installed console does.
    const args = chromiumSwitches()
    // The seller centre's login window never leaves the machine: every host name goes to a page on
    // 127.0.0.1.
    sellerCentre = await startFakeSite(dir, 'seller-us.tiktok.com', '<!doctype html><title>TikTok Shop</title><p>fake seller centre</p>')
    // The publication runs' Chrome reaches the fake seller centre's hosts (its rules come first:
    // the first matching rule wins) and takes its certificate by its key.
    assert.ok(process.env.KORV_FAKE_SELLER_CENTRE, 'KORV_FAKE_SELLER_CENTRE names the fake seller centre program')
    sellerFake = await startSellerCentreProgram(process.env.KORV_FAKE_SELLER_CENTRE)
    const sellerRules = sellerFake.browser_args.find((arg) => arg.startsWith('--host-resolver-rules=')).slice('--host-resolver-rules='.length)
    const sellerKey = sellerFake.browser_args.find((arg) => arg.startsWith('--ignore-certificate-errors-spki-list='))
    const windowSwitches = ['--headless=new', ...args, `--host-resolver-rules=${sellerRules}, MAP * 127.0.0.1:${sellerCentre.port}`, sellerKey, '--ignore-certificate-errors']
    const server = await startConsole(dir, installation, {
      appDirectory: 'Korvel-e2e-publication',
      env: { KORV_TEST_BROWSER_ARGS: JSON.stringify(windowSwitches) },
    })
    ;({ child: consoleProcess, base } = server)
    ;({ browser, page } = await openBrowserPage(chromium, chromePath, pageErrors))
    console.log(`# screenshots: ${shots}`)

    // A product with a library video, and a second one whose TikTok product id is never saved.
    ids.product = (await api('POST', '/api/products', { name: '折叠收纳箱', features: '可折叠', tiktok_product_id: '', auto_quality_enabled: false, default_publication_shop_id: '' })).id
    ids.bareProduct = (await api('POST', '/api/products', { name: '无商品ID的水杯', features: '保温', tiktok_product_id: '', auto_quality_enabled: false, default_publication_shop_id: '' })).id
    for (const productId of [ids.product, ids.bareProduct]) {
      const form = new FormData()
      form.append('product_id', productId)
      form.append('country', '美国')
      form.append('language', '英语')
      form.append('video', new Blob([fs.readFileSync(video)], { type: 'video/mp4' }), 'clip.mp4')
      const asset = await api('POST', '/api/video-assets/import', form)
      if (productId === ids.product) ids.asset = asset.id
    }
  })

  after(async () => {
    await browser?.close()
    sellerCentre?.server.close()
    sellerFake?.end()
    await endConsole(consoleProcess, installation?.records)
    if (dir && !process.env.KORV_KEEP_TEMP) fs.rmSync(dir, { recursive: true, force: true })
  })

  test('a seller-centre profile is created, its login confirmed once its window ends, and a shop, publish account and product id are added', async () => {
    await open('/seller-centre')
    await shot('pub-01-seller-centre-empty')
    await page.locator('[data-test=seller-profile-new]').click()
    const dialog = page.locator('.el-dialog').filter({ hasText: '新建卖家中心 Profile 并登录' })
    await field(dialog, 'seller-profile-name').fill('美区店铺号')
    await dialog.locator('[data-test=seller-profile-save]').click()
    await page.locator('.watch').getByText('请在弹出的 Chrome 窗口登录 TikTok Shop 卖家中心', { exact: false }).waitFor()
    await waitUntil('the login window to open', async () => {
      const [listed] = await api('GET', '/api/enterprise-profiles')
      return listed?.login_window?.state === 'open'
    }, 60000)
    // The operator closes the window: the test ends that Chrome.
    for (const pid of chromiumPids()) process.kill(pid, 'SIGTERM')
    await page.locator('.watch').getByText('登录已确认，卖家中心 Profile 可以使用').waitFor({ timeout: 60000 })
    const [profile] = await api('GET', '/api/enterprise-profiles')
    assert.equal(profile.status, 'available')
    assert.equal(profile.session_lock, null)
    ids.profile = profile.id

    // A shop with its market type, in the profile's row.
    const row = page.locator('[data-test=seller-profile-table] .el-table__body tr').filter({ hasText: '美区店铺号' }).first()
    await row.locator('.el-table__expand-icon').click()
    await page.locator('[data-test=shop-new]').click()
    const shopDialog = page.locator('.el-dialog').filter({ hasText: '添加店铺' })
    await field(shopDialog, 'shop-name').fill('美国旗舰店')
    await shopDialog.locator('[data-test=shop-save]').click()
    await page.locator('[data-test=shop-table]').getByText('美国旗舰店').waitFor()
    await page.locator('[data-test=shop-table]').getByText('欧美', { exact: true }).waitFor()
    const [withShop] = await api('GET', '/api/enterprise-profiles')
    assert.equal(withShop.shops.length, 1)
    assert.equal(withShop.shops[0].market_type, 'western')
    ids.shop = withShop.shops[0].id
    await shot('pub-02-seller-centre-shop')

    // A publish account for the shop's US market.
    await page.locator('[data-test=shop-accounts]').click()
    const drawer = page.locator('[data-test=accounts-drawer]')
    await drawer.locator('[data-test=account-new]').click()
    const accountDialog = page.locator('.el-dialog').filter({ hasText: '添加发布账号' })
    await choose(accountDialog, 'account-country', '（US）')
    await field(accountDialog, 'account-name').fill('us_creator_01')
    await accountDialog.locator('[data-test=account-save]').click()
    await drawer.locator('[data-test=account-table]').getByText('us_creator_01').waitFor()
    const accounts = await api('GET', `/api/enterprise-profiles/${ids.profile}/shops/${ids.shop}/publish-accounts`)
    assert.deepEqual(accounts.map((a) => [a.country_code, a.account_name, a.status]), [['US', 'us_creator_01', 'enabled']])
    await shot('pub-03-publish-accounts')
    await page.keyboard.press('Escape')

    // The product's TikTok product id for that shop and market, in the product page.
    await open('/products')
    await page.locator('.el-table__body tr').filter({ hasText: '折叠收纳箱' }).first().locator('[data-test=product-listings]').click()
    const listings = page.locator('[data-test=listing-drawer]')
    await listings.locator('[data-test=listing-new]').click()
    const listingDialog = page.locator('.el-dialog').filter({ hasText: '保存 TikTok 商品 ID' })
    await choose(listingDialog, 'listing-country', '（US）')
    await field(listingDialog, 'listing-product-id').fill('1729384756')
    await listingDialog.locator('[data-test=listing-save]').click()
    await listings.locator('[data-test=listing-table]').getByText('1729384756').waitFor()
    const saved = await api('GET', `/api/products/${ids.product}/listing-mappings`)
    assert.deepEqual(saved.map((m) => [m.shop_id, m.country_code, m.tiktok_product_id]), [[ids.shop, 'US', '1729384756']])
    await shot('pub-04-listing-mappings')
  })

  test('a manual task is created from a library video and shows its plan on Beijing time', async () => {
    await switches(true, false)
    await open('/videos')
    await page.locator('.el-table__body tr').filter({ hasText: '折叠收纳箱' }).first().locator('[data-test=video-publish]').click()
    const dialog = page.locator('.el-dialog').filter({ hasText: '新建发布任务' })
    await dialog.waitFor()
    await dialog.getByText('视频：折叠收纳箱（美国）').waitFor()
    await field(dialog, 'task-title').fill('收纳神器')
    await shot('pub-05-task-create')
    await dialog.locator('[data-test=task-save]').click()
    await dialog.waitFor({ state: 'hidden' })
    const [task] = await api('GET', `/api/publication-tasks?asset_id=${ids.asset}`)
    assert.equal(task.status, 'draft')
    assert.equal(task.publish_mode, 'manual')
    assert.equal(task.country_code, 'US')
    assert.equal(task.product_reference, '1729384756')
    assert.equal(task.tiktok_publish_account_name, 'us_creator_01')
    ids.task = task.id
    const row = taskRow('收纳神器')
    await row.getByText('待填表').waitFor()
    await page.getByText('计划（北京时间）').first().waitFor()
    await row.getByText(`${task.scheduled_date} ${task.scheduled_time}`).waitFor()
    await shot('pub-06-tasks')
  })

  test('with publishing switched off, preparing a task shows the console\'s refusal', async () => {
    await switches(false, false)
    await open('/publication-tasks')
    await closeMessages()
    await page.locator('[data-test=task-prepare]').first().click()
    assert.equal(await errorMessageText(), 'TikTok Shop 视频发布功能当前已关闭')
    assert.equal((await api('GET', `/api/publication-tasks?asset_id=${ids.asset}`))[0].status, 'draft')
  })

  test('a reset the console refuses is shown with its text', async () => {
    setTaskColumns(ids.task, "status = 'attention', quality_status = 'submission_pending'")
    await open('/publication-tasks')
    await page.locator('[data-test=task-table]').getByText('质检提交待确认').first().waitFor()
    await closeMessages()
    await page.locator('[data-test=task-reset]').first().click()
    await page.locator('.el-message-box').getByRole('button', { name: '重置' }).click()
    assert.equal(await errorMessageText(), '该任务已提交 TikTok 质检或正等待发布，不能重置；请使用“立即发布”继续推进或先在 TikTok 后台核实')
    await shot('pub-07-task-refusal')
  })

  test('a task whose final publish may have gone out offers only the two confirmations, and waits at the menu', async () => {
    setTaskColumns(ids.task, "status = 'attention', quality_status = 'not_required', final_submission_at = '2026-01-01T10:00:00'")
    await open('/publication-tasks')
    await page.locator('[data-test=final-pending]').filter({ hasText: '最终发布待确认' }).waitFor()
    const buttons = await page.locator('[data-test=task-table] .el-table__body-wrapper [data-test=task-actions]').first().locator('button').allInnerTexts()
    assert.deepEqual(buttons.map((text) => text.trim()), ['确认已发布', '确认未发布后重试', '流程事件'])
    await page.locator('[data-test=waiting-task-count]').filter({ hasText: '1' }).waitFor()
    await shot('pub-08-task-final-pending')

    // The events of the task in their drawer.
    await page.locator('[data-test=task-events]').first().click()
    await page.locator('[data-test=events-drawer]').waitFor()
    await shot('pub-09-task-events')
    await page.keyboard.press('Escape')

    // Confirming that nothing went out returns the task to the form, as the console answers.
    await page.locator('[data-test=task-confirm-not-published]').first().click()
    await page.locator('.el-message-box').getByRole('button', { name: '确认未发布后重试' }).click()
    await page.locator('[data-test=task-progress]').filter({ hasText: '已由用户核实 TikTok 未发布，允许重新填表或等待下一次定时执行' }).waitFor()
    assert.equal((await api('GET', `/api/publication-tasks?asset_id=${ids.asset}`))[0].status, 'draft')
  })

  test('a batch preview shows why a video is left out', async () => {
    await switches(true, true)
    await open('/publication-batches')
    await shot('pub-10-batches')
    const products = page.locator('[data-test=batch-products]')
    await products.getByText('无商品ID的水杯', { exact: false }).click()
    await page.locator('[data-test=batch-preview]').click()
    await page.locator('[data-test=batch-exclusion]').filter({ hasText: 'US 未保存该商品的 TikTok 商品 ID ×1' }).waitFor()
    await shot('pub-11-batch-preview')
  })

  test('pausing and resuming the scheduler show its message each time', async () => {
    await open('/publication-scheduler')
    await page.locator('[data-test=scheduler-card]').waitFor()
    await page.locator('[data-test=scheduler-pause]').click()
    await page.locator('[data-test=scheduler-message]').filter({ hasText: '发布调度器已手动暂停；已打开的 TikTok 发布窗口不会被关闭。' }).waitFor()
    await page.locator('[data-test=scheduler-status]').filter({ hasText: '已暂停' }).waitFor()
    await shot('pub-12-scheduler-paused')
    await page.locator('[data-test=scheduler-resume]').click()
    await page.locator('[data-test=scheduler-pause]').waitFor()
    const status = await api('GET', '/api/publication-scheduler')
    const expected = status.heartbeat_is_fresh ? '发布调度器已恢复，将等待下一项计划任务。' : '发布调度器心跳已停止；不会自动领取任务，请检查运行日志或重启应用。'
    await page.locator('[data-test=scheduler-message]').filter({ hasText: expected }).waitFor()
    // A heartbeat that is not fresh turns the message into a warning.
    if (!status.heartbeat_is_fresh) await page.locator('[data-test=scheduler-message].el-alert--warning').waitFor()
    await shot('pub-13-scheduler')
  })

  test('a manual task prepared with the shipped flow file waits for the operator, who publishes it in the seller centre', async () => {
    await switches(true, false)
    // The seller centre shows the console's shop and publish account.
    await sellerFake.scenario({
      shops: ['美国旗舰店'],
      account: { current: { name: 'us_creator_01', label: '官方账号' }, options: [{ name: 'us_creator_01', label: '官方账号' }] },
    })
    await open('/publication-tasks')
    await closeMessages()
    await page.locator('[data-test=task-prepare]').first().click()
    const row = taskRow('收纳神器')
    await row.locator('[data-test=task-progress]').filter({ hasText: '请在 8 分钟内点击 TikTok 最终发布，超时会自动关闭窗口' }).waitFor({ timeout: 120000 })
    await row.locator('[data-test=task-status]').filter({ hasText: '待人工发布' }).waitFor()
    const [ready] = await api('GET', `/api/publication-tasks?asset_id=${ids.asset}`)
    assert.equal(ready.status, 'ready_for_manual_publish')
    await page.locator('[data-test=waiting-task-count]').filter({ hasText: '1' }).waitFor()
    await shot('pub-14-task-ready-for-manual-publish')

    // The operator publishes on the open seller-centre page; the run sees the platform's success.
    await sellerFake.control({ action: 'publish_by_hand' })
    await row.locator('[data-test=task-status]').filter({ hasText: '已发布' }).waitFor({ timeout: 60000 })
    await row.locator('[data-test=task-progress]').filter({ hasText: '已检测到 TikTok 发布成功' }).waitFor()
    const [confirmed] = await api('GET', `/api/publication-tasks?asset_id=${ids.asset}`)
    assert.equal(confirmed.status, 'manually_confirmed')
    const journal = await sellerFake.journal()
    assert.deepEqual(journal.filter((entry) => entry.action.endsWith('publish_by_hand') || entry.action === 'final_publish_click').map((entry) => [entry.action, entry.shop, entry.account, entry.product_id]),
      [['operator_publish_by_hand', '美国旗舰店', 'us_creator_01 / 官方账号', '1729384756']])
    await shot('pub-15-task-published')

    await open('/videos')
    await page.locator('.el-table__body tr').filter({ hasText: '折叠收纳箱' }).first().getByText('已发布', { exact: true }).waitFor()
    await shot('pub-16-video-published')
  })

  test('the pages raised no script errors', () => {
    assert.deepEqual(pageErrors, [])
  })
})
