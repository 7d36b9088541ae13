// End-to-end test of the console page: the real korvel console on an ephemeral loopback port
// with a temporary data root, driven in headless Debian chromium through playwright-core.
//
//   KORV_EXECUTABLE=/path/to/korvel node tests/e2e.mjs
//
// Optional: KORV_RESOURCE_SOURCE (the resources folder whose web-ui/dist is served; default the
// repository's), CHROMIUM (browser binary; default the first chromium on PATH),
// KORV_SCREENSHOT_DIR (where the page screenshots go; default a new temporary folder).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { chromium } from 'playwright-core'
import {
  chromiumSwitches, consoleCall, endConsole, executableSource, findOnPath, install, openBrowserPage, recordedChromiumPids, resourceSource, startConsole, startFakeSite,
  localDate, storeFileOf, WAIT_MS, waitUntil,
} from './harness.mjs'

function makeMedia(dir) {
  const image = path.join(dir, '商品主图.png')
  execFileSync('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240', '-frames:v', '1', image])
  // Three seconds of 320x240 stay above the library's 10 KB minimum for a complete upload.
  const video = path.join(dir, 'clip.mp4')
  execFileSync('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=3:size=320x240:rate=25', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', video])
  assert.ok(fs.statSync(video).size >= 10240, 'test video must be at least 10 KB')
  const gif = path.join(dir, 'animation.gif')
  execFileSync('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=32x32', '-frames:v', '1', gif])
  const replacement = path.join(dir, 'replacement.mp4')
  execFileSync('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=duration=3:size=240x320:rate=25', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', replacement])
  assert.ok(fs.statSync(replacement).size >= 10240, 'replacement video must be at least 10 KB')
  const notImage = path.join(dir, 'not-a-picture.png')
  fs.writeFileSync(notImage, 'this is text, not a picture\n')
  return { image, video, gif, replacement, notImage }
}

describe('console page', { concurrency: false }, () => {
  let dir, shots, media, installation, server, consoleProcess, consoleLog, consolePort, base, browser, context, page, doubao
  const pageErrors = []

  async function api(method, route, body) {
    const init = { method, headers: {} }
    if (body !== undefined) {
      init.body = JSON.stringify(body)
      init.headers['Content-Type'] = 'application/json'
    }
    const answer = await fetch(base + route, init)
    const text = await answer.text()
    assert.ok(answer.ok, `${method} ${route}: ${answer.status} ${text}`)
    return text ? JSON.parse(text) : undefined
  }

  const chromiumPids = () => recordedChromiumPids(installation.records)

  function alive(pid) {
    try {
      process.kill(pid, 0)
      return true
    } catch {
      return false
    }
  }

  // Every table of the page fits its card: no column runs out of view or under the fixed column.
  async function tablesFit() {
    return page.evaluate(() =>
      [...document.querySelectorAll('.el-table')]
        .filter((table) => table.offsetParent !== null)
        .map((table) => {
          const body = table.querySelector('.el-table__body-wrapper .el-scrollbar__wrap') ?? table.querySelector('.el-table__body-wrapper')
          return { overflow: body.scrollWidth - body.clientWidth, text: table.closest('.el-card')?.querySelector('.el-card__header')?.textContent ?? '' }
        })
        .filter((entry) => entry.overflow > 1),
    )
  }

  // An input of an Element Plus field: the field passes data-test to its inner input or textarea.
  function field(scope, name) {
    return scope.locator(`input[data-test=${name}], textarea[data-test=${name}], [data-test=${name}] input, [data-test=${name}] textarea`).first()
  }

  async function shot(name) {
    const file = path.join(shots, `${name}.png`)
    await page.screenshot({ path: file, fullPage: true })
    return file
  }

  async function open(route) {
    await page.goto(base + route)
    await page.locator('.page-header h2').waitFor()
  }

  // The text of the newest error message the page shows.
  async function errorMessageText() {
    const message = page.locator('.el-message--error').last()
    await message.waitFor({ timeout: WAIT_MS })
    return (await message.innerText()).trim()
  }

  // Escape on a changed form asks before the changes go; the dialog closes once that is confirmed.
  async function discardChanges(dialog) {
    await page.keyboard.press('Escape')
    const prompt = page.locator('.el-message-box').filter({ hasText: '放弃尚未保存的修改？' })
    await prompt.getByRole('button', { name: '放弃修改' }).click()
    await dialog.waitFor({ state: 'hidden' })
  }

  async function closeMessages() {
    await page.evaluate(() => document.querySelectorAll('.el-message').forEach((node) => node.remove()))
  }

  before(async () => {
    assert.ok(executableSource, 'KORV_EXECUTABLE names the korvel executable')
    assert.ok(fs.existsSync(path.join(resourceSource, 'web-ui', 'dist', 'index.html')), `built page files in ${resourceSource}/web-ui/dist`)
    const chromePath = process.env.CHROMIUM || findOnPath(['chromium', 'chromium-browser'])
    assert.ok(chromePath, 'chromium on PATH')
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korv-web-ui-'))
    shots = process.env.KORV_SCREENSHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'korv-web-ui-shots-'))
    fs.mkdirSync(shots, { recursive: true })
    media = makeMedia(dir)
    installation = install(dir, chromePath)
    // The Doubao chat on 127.0.0.1 (the login windows' Chrome maps the host here).
    doubao = await startFakeSite(dir, 'www.doubao.com', '<!doctype html><title>豆包</title><p>fake doubao chat</p>')
    const args = chromiumSwitches()
    // Every host goes to the fake: the seller-centre login window of the planning test too.
    const windowSwitches = ['--headless=new', ...args, `--host-resolver-rules=MAP * 127.0.0.1:${doubao.port}`, '--ignore-certificate-errors']
    server = await startConsole(dir, installation, { appDirectory: 'Korvel-e2e', env: { KORV_TEST_BROWSER_ARGS: JSON.stringify(windowSwitches) } })
    ;({ child: consoleProcess, log: consoleLog, port: consolePort, base } = server)
    ;({ browser, context, page } = await openBrowserPage(chromium, chromePath, pageErrors))
    console.log(`# screenshots: ${shots}`)
  })

  after(async () => {
    await browser?.close()
    doubao?.server.close()
    await endConsole(consoleProcess, installation?.records)
    if (dir && !process.env.KORV_KEEP_TEMP) fs.rmSync(dir, { recursive: true, force: true })
  })

  test('the page is served with its cache headers and a title naming Korvel', async () => {
    const index = await fetch(`${base}/`)
    assert.equal(index.status, 200)
    assert.equal(index.headers.get('cache-control'), 'no-cache, no-store, must-revalidate')
    const html = await index.text()
    const asset = html.match(/src="(\/assets\/[^"]+\.js)"/)?.[1]
    assert.ok(asset, 'index.html names its script')
    const script = await fetch(base + asset)
    assert.equal(script.status, 200)
    assert.equal(script.headers.get('cache-control'), 'public, max-age=31536000, immutable')
    // A history route reloads into the page.
    await open('/settings')
    assert.match(await page.title(), /Korvel/)
  })

  test('a product created with an image is listed with it', async () => {
    await open('/products')
    await shot('01-products-empty')
    await page.getByRole('button', { name: '新建商品' }).click()
    const dialog = page.locator('.el-dialog').filter({ hasText: '新建商品' })
    await field(dialog, 'product-name').fill('折叠收纳箱')
    await field(dialog, 'product-features').fill('可折叠\n大容量 45L')
    await shot('02-product-create')
    await dialog.locator('[data-test=product-save]').click()
    // Creating opens the image drawer of the new product.
    const drawer = page.locator('.el-drawer').filter({ hasText: '折叠收纳箱' })
    await drawer.waitFor()
    await drawer.locator('[data-test=image-file]').setInputFiles(media.image)
    await drawer.locator('[data-test=image-card]').first().waitFor()
    await waitUntil('the uploaded image to show', () => drawer.locator('[data-test=image-card] img').first().evaluate((img) => img.complete && img.naturalWidth > 0))
    await drawer.getByText('主图', { exact: true }).first().waitFor()
    await shot('03-product-images')

    // A file type the store refuses: its message is shown as it is.
    await closeMessages()
    await drawer.locator('[data-test=image-file]').setInputFiles(media.gif)
    assert.equal(await errorMessageText(), '只支持 JPG、PNG 和 WebP 图片')
    await page.keyboard.press('Escape')
    await drawer.waitFor({ state: 'hidden' })

    const row = page.locator('[data-test=product-table] .el-table__body tr').filter({ hasText: '折叠收纳箱' })
    await row.waitFor()
    assert.equal((await row.locator('[data-test=image-count]').innerText()).trim(), '1')
    await waitUntil('the listed main image to load', () => row.locator('img.thumb').evaluate((img) => img.complete && img.naturalWidth > 0))
    const [product] = await api('GET', '/api/products')
    assert.equal(product.name, '折叠收纳箱')
    assert.equal(product.images.length, 1)
    assert.equal(product.main_image_id, product.images[0].id)
    await shot('04-products-listed')

    await row.getByRole('button', { name: '自动质检就绪' }).click()
    const report = page.locator('.el-dialog').filter({ hasText: '自动质检就绪情况' })
    await report.getByText('该商品还没有商品 ID 映射', { exact: false }).waitFor()
    await shot('05-product-readiness')
    await page.keyboard.press('Escape')
  })

  test('a validation list from the console is shown as its messages', async () => {
    await open('/cards')
    await page.locator('[data-test=card-table]').getByText('网红达人带货场景').waitFor()
    await shot('06-cards')
    await page.locator('[data-test=card-create]').click()
    const dialog = page.locator('.el-dialog').filter({ hasText: '新建创意卡' })
    await field(dialog, 'card-name').fill('   ')
    await field(dialog, 'card-brief').fill('   ')
    await closeMessages()
    await dialog.locator('[data-test=card-save]').click()
    const shown = await dialog.locator('[data-test=card-error]').innerText()
    assert.match(shown, /请填写创意卡名称和拍摄需求/)
    assert.doesNotMatch(shown, /[{}[\]]|object Object/)
    assert.match(await errorMessageText(), /请填写创意卡名称和拍摄需求/)
    await shot('07-card-422')
    await discardChanges(dialog)
  })

  test('saving one changed setting keeps every other setting', async () => {
    // Start from values that differ from the defaults, so that a partial update would show.
    const start = await api('GET', '/api/settings')
    const prepared = {
      ...start,
      captcha_rest_minutes: 90,
      auto_queue_daily_time: '03:30',
      auto_queue_daily_enabled: true,
      western_quality_country_codes: ['US', 'JP'],
      default_global_prompt: '只用于测试的通用提示词',
      quality_daily_limit_per_country: 7,
    }
    const before = await api('PUT', '/api/settings', prepared)
    await open('/settings')
    const poll = field(page, 'poll-seconds')
    await waitUntil('the stored settings to show', async () => (await poll.inputValue()) === String(before.worker_poll_seconds))
    await shot('08-settings')
    await poll.fill('45')
    await poll.press('Tab')
    await page.locator('[data-test=settings-save]').click()
    await page.locator('.el-message--success').filter({ hasText: '设置已保存' }).waitFor()
    await page.reload()
    await waitUntil('the saved value after reload', async () => (await poll.inputValue()) === '45')
    const afterSave = await api('GET', '/api/settings')
    assert.deepEqual(afterSave, { ...before, worker_poll_seconds: 45 })
    assert.equal(await page.locator('.el-card').filter({ hasText: '新任务默认值' }).locator('textarea').inputValue(), '只用于测试的通用提示词')
    assert.equal(await page.locator('.el-form-item').filter({ hasText: '自动排队时间' }).locator('input').inputValue(), '03:30')
    // The settings form scrolls inside the page: a tall window shows all of it.
    await page.setViewportSize({ width: 1440, height: 2600 })
    await shot('09-settings-saved')
    await page.setViewportSize({ width: 1440, height: 900 })
  })

  test('an imported video gets its thumbnail from the page and plays with seeking', async () => {
    await open('/videos')
    await shot('10-videos-empty')
    await page.locator('[data-test=video-import]').click()
    const dialog = page.locator('.el-dialog').filter({ hasText: '导入视频' })
    await dialog.locator('[data-test=import-product]').click()
    await page.locator('.el-select-dropdown__item:visible').filter({ hasText: '折叠收纳箱' }).click()
    await dialog.locator('[data-test=import-market]').click()
    await page.locator('.el-select-dropdown__item:visible').filter({ hasText: '美国（US）' }).click()
    assert.equal(await field(dialog, 'import-country').inputValue(), '美国')
    assert.equal(await field(dialog, 'import-language').inputValue(), '英语')
    await dialog.locator('[data-test=import-file]').setInputFiles(media.video)
    await shot('11-video-import')
    await dialog.locator('[data-test=import-submit]').click()
    await dialog.waitFor({ state: 'hidden' })

    const row = page.locator('[data-test=video-table] .el-table__body tr').filter({ hasText: '折叠收纳箱' })
    await row.waitFor()
    await waitUntil('the thumbnail to be made and shown', () => row.locator('[data-test=video-thumb]').evaluate((img) => img.complete && img.naturalWidth > 0), 60000)
    const listed = await api('GET', '/api/video-assets/page?page=1&page_size=20&status=all')
    assert.equal(listed.total, 1)
    assert.equal(listed.items[0].thumbnail_status, 'ready')
    assert.equal(listed.items[0].thumbnail_available, true)
    const thumbnail = await fetch(`${base}/api/video-assets/${listed.items[0].id}/thumbnail`)
    assert.equal(thumbnail.headers.get('content-type'), 'image/jpeg')
    assert.ok((await thumbnail.arrayBuffer()).byteLength > 500)
    await page.locator('[data-test=video-filters]').getByText('已生成').waitFor()
    await shot('12-videos-thumbnail')

    // Importing the same file again is refused with the store's message.
    await page.locator('[data-test=video-import]').click()
    await dialog.locator('[data-test=import-product]').click()
    await page.locator('.el-select-dropdown__item:visible').filter({ hasText: '折叠收纳箱' }).click()
    await dialog.locator('[data-test=import-market]').click()
    await page.locator('.el-select-dropdown__item:visible').filter({ hasText: '美国（US）' }).click()
    await dialog.locator('[data-test=import-file]').setInputFiles(media.video)
    await dialog.locator('[data-test=import-submit]').click()
    assert.equal((await dialog.locator('[data-test=import-error]').innerText()).trim(), '该商品、国家和语言下已经导入过相同视频')
    // A new file clears the refusal of the old one.
    await dialog.locator('[data-test=import-file]').setInputFiles(media.replacement)
    assert.equal(await dialog.locator('[data-test=import-error]').count(), 0)
    // Closing the dialog while the file goes up stops the upload: the console never answers here.
    const held = []
    await page.route('**/api/video-assets/import', (route) => held.push(route))
    await dialog.locator('[data-test=import-submit]').click()
    await dialog.locator('[data-test=import-progress]').waitFor()
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'hidden' })
    await page.locator('.el-message--info').filter({ hasText: '已取消导入' }).waitFor()
    await page.unroute('**/api/video-assets/import')
    assert.equal((await api('GET', '/api/video-assets/page?page=1&page_size=20&status=all')).total, 1)
    await page.locator('[data-test=video-import]').click()
    await dialog.locator('[data-test=import-file]').setInputFiles(media.video)
    await discardChanges(dialog)

    await row.getByRole('button', { name: '播放' }).click()
    const player = page.locator('[data-test=video-player]')
    await player.waitFor()
    await waitUntil('the player to know the duration', () => player.evaluate((video) => video.readyState >= 1 && video.duration > 2))
    const landed = await player.evaluate(
      (video) =>
        new Promise((resolve, reject) => {
          video.pause()
          video.addEventListener('seeked', () => resolve(video.currentTime), { once: true })
          video.addEventListener('error', () => reject(new Error('video error')), { once: true })
          video.currentTime = 2.2
        }),
    )
    assert.ok(Math.abs(landed - 2.2) < 0.3, `seeked to ${landed}`)
    await shot('13-video-player')
    await page.keyboard.press('Escape')

    // The folder opens on the host's desktop.
    await closeMessages()
    await row.getByRole('button', { name: '打开文件夹' }).click()
    await page.locator('.el-message--success').filter({ hasText: '已在主机上打开视频所在文件夹' }).waitFor()
    const opened = await waitUntil('xdg-open to be called', () => fs.readFileSync(path.join(installation.records, 'xdg-open.log'), 'utf8'))
    assert.match(opened, /videos[\\/]imported/)

    // Marking, discarding and resetting walk the asset through its statuses and the filter counts.
    const filters = page.locator('[data-test=video-filters]')
    // The manual mark stores no link or video id, so it asks for none: only a confirmation.
    await row.getByRole('button', { name: '标记已发布' }).click()
    const markPrompt = page.locator('.el-message-box').filter({ hasText: '手工标记为已发布' })
    assert.equal(await markPrompt.locator('input:visible').count(), 0)
    await markPrompt.getByRole('button', { name: '标记已发布' }).click()
    await row.getByText('已发布', { exact: true }).waitFor()
    await filters.getByText(/已发布\s*1/).waitFor()
    await row.getByRole('button', { name: '恢复为已生成' }).click()
    await page.locator('.el-message-box').filter({ hasText: '恢复为已生成' }).getByRole('button', { name: '恢复' }).click()
    await row.getByText('已生成', { exact: true }).waitFor()
    await row.getByRole('button', { name: '废弃' }).click()
    await page.locator('.el-message-box').getByRole('button', { name: '废弃' }).click()
    await row.getByText('已废弃', { exact: true }).waitFor()
    await filters.getByText(/已废弃\s*1/).click()
    await page.locator('[data-test=video-table] .el-table__body tr').filter({ hasText: '折叠收纳箱' }).waitFor()
    await filters.getByText(/已生成\s*0/).click()
    await page.locator('[data-test=video-table]').getByText('没有符合条件的视频').waitFor()
    await filters.getByText(/全部\s*1/).click()
    await row.getByRole('button', { name: '恢复为已生成' }).click()
    await page.locator('.el-message-box').filter({ hasText: '恢复为已生成' }).getByRole('button', { name: '恢复' }).click()
    await row.getByText('已生成', { exact: true }).waitFor()

    // A replacement file gets a thumbnail of its own.
    const before = (await api('GET', '/api/video-assets/page?page=1&page_size=20&status=all')).items[0]
    await row.getByRole('button', { name: '替换文件' }).click()
    await page.locator('input[type=file][accept*=".mp4"]').first().setInputFiles(media.replacement)
    await page.locator('.el-message-box').filter({ hasText: '用「replacement.mp4」替换这条视频的文件？' }).getByRole('button', { name: '替换' }).click()
    await page.locator('.el-message--success').filter({ hasText: '视频已替换' }).waitFor()
    const replaced = await waitUntil('the new thumbnail', async () => {
      const item = (await api('GET', '/api/video-assets/page?page=1&page_size=20&status=all')).items[0]
      return item.thumbnail_status === 'ready' && item.thumbnail_version !== before.thumbnail_version && item.file_version !== before.file_version ? item : null
    }, 60000)
    // The row names the file it now plays.
    await row.getByText('导入：replacement.mp4').waitFor()
    await waitUntil('the page to show the new thumbnail', () =>
      row.locator('[data-test=video-thumb]').evaluate((img, version) => img.complete && img.naturalWidth > 0 && img.src.includes(encodeURIComponent(version)), replaced.thumbnail_version),
    )
  })

  test('an untranslated failure is shown as the console\'s plain text', async (t) => {
    // The product still has a video, which the database's foreign key protects.
    await open('/products')
    const row = page.locator('[data-test=product-table] .el-table__body tr').filter({ hasText: '折叠收纳箱' })
    await closeMessages()
    await row.getByRole('button', { name: '删除' }).click()
    await page.locator('.el-message-box').getByRole('button', { name: '删除' }).click()
    const shown = await errorMessageText()
    const direct = await fetch(`${base}/api/products/${(await api('GET', '/api/products'))[0].id}`, { method: 'DELETE' })
    assert.ok(direct.status >= 400, `deleting answered ${direct.status}`)
    const body = (await direct.text()).trim()
    t.diagnostic(`deleting a product with a video answered ${direct.status}: ${body}`)
    assert.equal(shown, '该商品已有视频或发布任务，不能删除；请先废弃或处理这些视频')
    if (direct.status >= 500 && !(direct.headers.get('content-type') ?? '').includes('json')) {
      assert.equal(shown, `服务器错误（${direct.status}）：${body}`)
    } else {
      assert.equal(shown, JSON.parse(body).detail)
    }
    await row.waitFor()
    await page.locator('.el-message-box').waitFor({ state: 'hidden' })
    await shot('17-product-delete-refused')
  })

  test('profiles, a LAN password prompt and the menu render', async () => {
    await open('/profiles')
    await page.getByRole('button', { name: '同步本机目录' }).click()
    await page.locator('.el-message--success').filter({ hasText: '已同步本机 Profile 目录' }).waitFor()
    await shot('14-profiles')

    // The wizard opens a login window; the page waits for the window lease to go and then
    // confirms the login, which the console checks against the profile folder. The operator
    // closes the window: the test ends that Chrome.
    await page.getByRole('button', { name: '新建并登录' }).click()
    const wizard = page.locator('.el-dialog').filter({ hasText: '新建豆包 Profile 并登录' })
    await wizard.locator('input').first().fill('测试号')
    await wizard.getByRole('button', { name: '创建并打开登录窗口' }).click()
    await page.locator('.watch').getByText('请在弹出的 Chrome 窗口完成豆包登录', { exact: false }).waitFor()
    const opened = await waitUntil('the login window to open', async () => {
      const [listed] = await api('GET', '/api/profiles')
      return listed.login_window?.state === 'open' ? listed : null
    }, 60000)
    assert.equal(opened.login_window.message, '登录窗口已打开；等待用户完成登录并关闭浏览器。')
    for (const pid of chromiumPids()) process.kill(pid, 'SIGTERM')
    await page.locator('.watch').getByText('登录已确认，Profile 可以使用').waitFor({ timeout: 60000 })
    const profileRow = page.locator('[data-test=profile-table] .el-table__body tr').filter({ hasText: '测试号' })
    await profileRow.getByText('可用', { exact: true }).waitFor()
    const [profile] = await api('GET', '/api/profiles')
    assert.equal(profile.status, 'available')
    assert.equal(profile.session_lock, null)
    assert.deepEqual(profile.login_window, { state: 'closed', message: '浏览器窗口已关闭。' })
    assert.match(fs.readFileSync(path.join(installation.records, 'chromium.log'), 'utf8'), /测试号/)
    await shot('15-profile-confirmed')

    // The health answer a LAN client without a session receives: the page asks for the password
    // and shows the console's answer to the login as it is.
    await page.route('**/api/health', async (route) => {
      const answer = await route.fetch()
      const body = await answer.json()
      await route.fulfill({ response: answer, json: { ...body, mode: 'lan', auth_required: true } })
    })
    await page.goto(`${base}/products`)
    const prompt = page.locator('.el-dialog').filter({ hasText: '局域网访问验证' })
    await prompt.waitFor()
    await field(prompt, 'lan-password').fill('secret-password')
    await prompt.getByRole('button', { name: '验证并进入' }).click()
    await prompt.getByText('局域网访问尚未启用；请先在主机设置中开启并重启应用').waitFor()
    await shot('16-lan-password')
    await page.unroute('**/api/health')
  })

  test('a login window that cannot open is shown as failed with its reason', async () => {
    await open('/profiles')
    await page.getByRole('button', { name: '新建并登录' }).click()
    const wizard = page.locator('.el-dialog').filter({ hasText: '新建豆包 Profile 并登录' })
    await field(wizard, 'profile-name').fill('打不开')
    await wizard.getByRole('button', { name: '创建并打开登录窗口' }).click()
    const failed = page.locator('.watch .el-alert--error').filter({ hasText: '打不开' })
    await failed.waitFor({ timeout: 60000 })
    const shown = (await failed.innerText()).trim()
    assert.match(shown, /窗口未能打开：登录窗口异常：/)
    assert.doesNotMatch(shown, /浏览器窗口已关闭|请先在弹出的 Chrome 中完成登录/)
    const stored = (await api('GET', '/api/profiles')).find((p) => p.name === '打不开')
    assert.equal(stored.login_window.state, 'failed')
    assert.ok(shown.includes(stored.login_window.message), `${shown} names ${stored.login_window.message}`)
    assert.equal(stored.status, 'login_pending')
    await shot('18-profile-window-failed')
  })

  test('blank names, a non-image, a taken profile name and long fields are refused with Chinese texts', async () => {
    // The console refuses a blank name itself...
    for (const [route, body, text] of [
      ['/api/products', { name: '    ' }, '请填写商品名称'],
      ['/api/profiles', { name: '\u3000 ', local_path: '/tmp/korv-e2e-blank' }, '请填写 Profile 名称'],
    ]) {
      const answer = await fetch(base + route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      assert.equal(answer.status, 422)
      assert.deepEqual((await answer.json()).detail.map((failure) => failure.msg), [text])
    }
    // ...and the form before sending: the product dialog focuses its first field, Enter saves.
    await open('/products')
    await page.locator('[data-test=product-create]').click()
    const dialog = page.locator('.el-dialog').filter({ hasText: '新建商品' })
    await waitUntil('the name field to take the focus', () => page.evaluate(() => document.activeElement?.getAttribute('data-test') === 'product-name'))
    await page.keyboard.type('    ')
    await page.keyboard.press('Enter')
    await dialog.locator('.el-form-item__error').filter({ hasText: '请填写商品名称' }).waitFor()
    assert.equal((await api('GET', '/api/products')).length, 1)

    // A 422 list in the framework's words reads as Chinese field messages.
    const refused = await fetch(`${base}/api/products`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: '长'.repeat(121) }) })
    assert.equal(refused.status, 422)
    const refusal = await refused.text()
    assert.match(refusal, /String should have at most 120 characters/)
    await page.route('**/api/products', (route) => (route.request().method() === 'POST' ? route.fulfill({ status: 422, contentType: 'application/json', body: refusal }) : route.fallback()))
    await field(dialog, 'product-name').fill('超长名称')
    await closeMessages()
    await page.keyboard.press('Enter')
    assert.equal((await dialog.locator('[data-test=product-error]').innerText()).trim(), '商品名称最多 120 个字符')
    assert.equal(await errorMessageText(), '商品名称最多 120 个字符')
    await page.unroute('**/api/products')
    await discardChanges(dialog)

    // A file that is no picture is refused and adds no image.
    const row = page.locator('[data-test=product-table] .el-table__body tr').filter({ hasText: '折叠收纳箱' })
    await row.locator('[data-test=product-images]').click()
    const drawer = page.locator('.el-drawer').filter({ hasText: '折叠收纳箱' })
    await drawer.waitFor()
    const cards = await drawer.locator('[data-test=image-card]').count()
    await closeMessages()
    await drawer.locator('[data-test=image-file]').setInputFiles(media.notImage)
    assert.equal(await errorMessageText(), '图片无法读取或不是有效图片')
    assert.equal(await drawer.locator('[data-test=image-card]').count(), cards)
    assert.equal((await api('GET', '/api/products'))[0].images.length, cards)
    await page.keyboard.press('Escape')
    await drawer.waitFor({ state: 'hidden' })

    // A second profile of the same name answers the operator's text, not SQLite's.
    await open('/profiles')
    for (const [folder, expected] of [['/tmp/korv-e2e-hand-1', null], ['/tmp/korv-e2e-hand-2', '已存在同名 Profile']]) {
      await page.getByRole('button', { name: '登记已有目录' }).click()
      const manual = page.locator('.el-dialog').filter({ hasText: '登记已有 Profile 目录' })
      await field(manual, 'profile-name').fill('手工号')
      await field(manual, 'profile-path').fill(folder)
      await closeMessages()
      await manual.locator('[data-test=profile-save]').click()
      if (expected) {
        assert.equal((await manual.locator('[data-test=profile-error]').innerText()).trim(), expected)
        await discardChanges(manual)
      } else {
        await manual.waitFor({ state: 'hidden' })
      }
    }
    // Its folder lies outside the profiles folder and does not resolve: no green "可用" beside it.
    const hand = page.locator('[data-test=profile-table] .el-table__body tr').filter({ hasText: '手工号' })
    await hand.locator('[data-test=profile-folder-missing]').waitFor()
    assert.equal(await hand.getByText('可用', { exact: true }).count(), 0)
    await shot('19-profile-folder-missing')
  })

  test('unsaved settings ask before the page is left, and the save bar stays in view', async () => {
    await open('/settings')
    const poll = field(page, 'poll-seconds')
    await waitUntil('the stored settings to show', async () => (await poll.inputValue()) !== '')
    await poll.fill('55')
    await poll.press('Tab')
    await page.locator('[data-test=settings-unsaved]').waitFor()
    await page.locator('[data-test=needs-restart]').waitFor()
    await page.locator('.main').evaluate((main) => main.scrollTo(0, main.scrollHeight))
    const bar = await page.locator('[data-test=settings-save]').boundingBox()
    const viewport = page.viewportSize()
    assert.ok(bar && bar.y >= 0 && bar.y + bar.height <= viewport.height, `save button at ${JSON.stringify(bar)}`)
    await shot('20-settings-scrolled')

    const menu = page.locator('[data-test=menu]')
    await menu.getByText('商品管理').click()
    const prompt = page.locator('.el-message-box').filter({ hasText: '系统设置有尚未保存的修改' })
    await prompt.getByRole('button', { name: '取消' }).click()
    await prompt.waitFor({ state: 'hidden' })
    assert.match(page.url(), /\/settings$/)
    assert.equal(await poll.inputValue(), '55')
    await menu.getByText('商品管理').click()
    await prompt.getByRole('button', { name: '离开并放弃修改' }).click()
    await page.waitForURL(/\/products$/)
    assert.notEqual((await api('GET', '/api/settings')).worker_poll_seconds, 55)
  })

  test('the menu is reached with Tab and opens a page with Enter', async () => {
    await open('/products')
    await page.locator('body').focus()
    const reached = await waitUntil('Tab to reach the menu', async () => {
      await page.keyboard.press('Tab')
      return page.evaluate(() => document.activeElement?.closest('[data-test=menu]') !== null && document.activeElement?.textContent?.trim())
    }, 5000)
    assert.equal(reached, '商品管理')
    await page.keyboard.press('Tab')
    await page.keyboard.press('Enter')
    await page.waitForURL(/\/videos$/)
  })

  // ---- task planning and today ----

  // A product with one picture, made through the API: the plans below need it.
  async function productWithPicture(name) {
    const product = await api('POST', '/api/products', { name, features: '轻便', tiktok_product_id: '', auto_quality_enabled: false, default_publication_shop_id: '' })
    const form = new FormData()
    form.append('role', 'main')
    form.append('image', new Blob([fs.readFileSync(media.image)], { type: 'image/png' }), 'main.png')
    const answer = await fetch(`${base}/api/products/${product.id}/images`, { method: 'POST', body: form })
    assert.ok(answer.ok, `image upload: ${answer.status} ${await answer.text()}`)
    return product
  }

  function localDate(offsetDays) {
    const day = new Date()
    day.setDate(day.getDate() + offsetDays)
    return `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`
  }

  // An option of a select; the list is gone before the next one opens, so two lists holding the
  // same option never stand side by side.
  async function choose(scope, name, optionText) {
    await scope.locator(`[data-test=${name}]`).first().click()
    await page.locator('.el-select-dropdown__item:visible').filter({ hasText: optionText }).first().click()
    await waitUntil('the option list to close', async () => (await page.locator('.el-select-dropdown__item:visible').count()) === 0)
  }

  function jobRows(scope) {
    return scope.locator('[data-test=job-table] .el-table__body-wrapper .el-table__body tr')
  }

  const plan = {}

  // Tags zoom in and drawers slide: the picture is taken once they stand still.
  async function settledShot(name) {
    await waitUntil('the page to settle', () => page.evaluate(() => document.getAnimations().length === 0))
    await shot(name)
  }

  test('a group planned for two markets lists its jobs, starts from the settings, and shows queued once queued', async () => {
    plan.product = await productWithPicture('便携榨汁杯')
    const settings = await api('GET', '/api/settings')
    await api('PUT', '/api/settings', { ...settings, default_duration_seconds: 15, default_aspect_ratio: '16:9', default_global_prompt: '突出便携与一键清洗' })

    await open('/task-groups')
    await page.locator('[data-test=group-create]').click()
    const dialog = page.locator('.el-dialog').filter({ hasText: '新建视频任务' })
    await dialog.locator('[data-test=group-market-row]').first().waitFor()
    // The form starts from the settings for new groups.
    assert.equal(await dialog.getByRole('radio', { name: '15 秒' }).isChecked(), true)
    assert.equal(await dialog.locator('textarea').last().inputValue(), '突出便携与一键清洗')
    assert.equal(await dialog.locator('.el-date-editor input').first().inputValue(), localDate(0))
    await choose(dialog, 'group-product', '便携榨汁杯')
    const rows = dialog.locator('[data-test=group-market-row]')
    await choose(rows.nth(0), 'market-country', '美国（US）')
    assert.equal(await field(rows.nth(0), 'market-language').inputValue(), '英语')
    await field(rows.nth(0), 'market-count').fill('2')
    await dialog.locator('[data-test=group-add-market]').click()
    await choose(rows.nth(1), 'market-country', '泰国（TH）')
    assert.equal(await field(rows.nth(1), 'market-language').inputValue(), '泰语')
    await settledShot('40-task-group-create')
    await dialog.locator('[data-test=group-save]').click()

    // Saving opens the new group with its jobs: two for the US, one for Thailand.
    const drawer = page.locator('[data-test=group-drawer]')
    await drawer.locator('[data-test=group-status]').filter({ hasText: '草稿' }).waitFor()
    await waitUntil('three jobs', async () => (await jobRows(drawer).count()) === 3)
    const texts = (await jobRows(drawer).allInnerTexts()).map((text) => text.replace(/\s+/g, ' '))
    assert.match(texts[0], /美国 · 英语 第 1 条.*草稿/)
    assert.match(texts[1], /美国 · 英语 第 2 条.*草稿/)
    assert.match(texts[2], /泰国 · 泰语 第 1 条.*草稿/)
    const [group] = await api('GET', '/api/task-groups')
    plan.group = group
    assert.equal(group.duration_seconds, 15)
    assert.equal(group.aspect_ratio, '16:9')
    assert.equal(group.global_prompt, '突出便携与一键清洗')
    assert.deepEqual(group.language_tasks.map((task) => [task.country, task.language, task.output_count]), [['美国', '英语', 2], ['泰国', '泰语', 1]])

    // Queued: the console's answer is read back, the group and its jobs show queued.
    await drawer.locator('[data-test=group-queue]').click()
    await drawer.locator('[data-test=group-status]').filter({ hasText: '已入队' }).waitFor()
    await waitUntil('every job queued', async () => (await drawer.locator('[data-test=job-status]').allInnerTexts()).every((text) => text.trim() === '已入队'))
    await settledShot('41-task-group-queued')
    assert.equal((await api('GET', `/api/task-groups/${group.id}`)).status, 'queued')
    await page.keyboard.press('Escape')
    await drawer.waitFor({ state: 'hidden' })
    const listed = page.locator('[data-test=group-table] .el-table__body-wrapper tr').filter({ hasText: '便携榨汁杯' })
    await listed.locator('[data-test=group-row-status]').filter({ hasText: '已入队' }).waitFor()
    await settledShot('42-task-groups')
    await api('PUT', '/api/settings', settings)
  })

  test('a draft job of tomorrow: run now is refused in the console\'s words; its brief is edited and a card applied', async () => {
    const tomorrow = await api('POST', '/api/task-groups', {
      product_id: plan.product.id, scheduled_date: localDate(1), language_tasks: [{ country: '美国', language: '英语', output_count: 1 }],
    })
    await open('/task-groups')
    await page.locator('[data-test=group-table] .el-table__body-wrapper tr').filter({ hasText: localDate(1) }).locator('[data-test=group-open]').click()
    const drawer = page.locator('[data-test=group-drawer]')
    await jobRows(drawer).first().waitFor()
    await closeMessages()
    await jobRows(drawer).first().locator('[data-test=job-run-now]').click()
    assert.equal(await errorMessageText(), '立即生成仅适用于今天的任务；请先将生成日期调整为今天。')
    assert.equal((await api('GET', `/api/task-groups/${tomorrow.id}`)).jobs[0].status, 'draft')
    await drawer.locator('[data-test=job-status]').filter({ hasText: '草稿' }).waitFor()

    // The draft's brief edited, then a built-in card applied: each read back from the console.
    const job = () => api('GET', `/api/task-groups/${tomorrow.id}`).then((group) => group.jobs[0])
    await jobRows(drawer).first().locator('[data-test=job-creative]').click()
    const creative = page.locator('.el-dialog').filter({ hasText: '修改创意' })
    await field(creative, 'creative-brief').fill('清晨厨房里一键榨汁')
    await field(creative, 'creative-prompt').fill('')
    await creative.locator('[data-test=creative-save]').click()
    await creative.waitFor({ state: 'hidden' })
    await jobRows(drawer).first().getByText('清晨厨房里一键榨汁').waitFor()
    const edited = await job()
    assert.equal(edited.creative_brief, '清晨厨房里一键榨汁')
    assert.match(edited.final_prompt, /清晨厨房里一键榨汁/)
    const [card] = await api('GET', '/api/system-creative-cards')
    await jobRows(drawer).first().locator('[data-test=job-creative]').click()
    await choose(creative, 'creative-system-card', card.name)
    await creative.locator('[data-test=creative-apply-system]').click()
    await creative.waitFor({ state: 'hidden' })
    await waitUntil('the card\'s brief', async () => (await job()).creative_brief !== '清晨厨房里一键榨汁')

    // The prompt the worker would send, as the console composes it.
    await jobRows(drawer).first().locator('[data-test=job-details]').click()
    const details = page.locator('[data-test=job-details-dialog]')
    const prompt = (await api('GET', `/api/generation-jobs/${edited.id}/prompt`)).prompt
    await waitUntil('the prompt to show', async () => (await details.locator('[data-test=job-prompt]').innerText()) === prompt)
    await details.getByText('还没有拍摄脚本').waitFor()
    await page.keyboard.press('Escape')
    await page.keyboard.press('Escape')
  })

  test('the automatic publication of a plan goes to the seller-centre shop chosen in the form', async () => {
    const before = chromiumPids()
    const { profile } = await api('POST', '/api/enterprise-profiles', { name: '计划用卖家号' })
    // Its login window plays no part here.
    for (const pid of chromiumPids().filter((pid) => !before.includes(pid))) {
      try {
        process.kill(pid, 'SIGTERM')
      } catch {
        // already gone
      }
    }
    const shop = await api('POST', `/api/enterprise-profiles/${profile.id}/shops`, { enterprise_profile_id: profile.id, name: '计划美国店', publish_url: '', market_type: 'western' })

    await open('/task-groups')
    await page.locator('[data-test=group-create]').click()
    const dialog = page.locator('.el-dialog').filter({ hasText: '新建视频任务' })
    await dialog.locator('[data-test=group-market-row]').first().waitFor()
    await choose(dialog, 'group-product', '便携榨汁杯')
    await choose(dialog.locator('[data-test=group-market-row]').first(), 'market-country', '美国（US）')
    await dialog.locator('[data-test=group-auto-publication]').click()
    // Without a shop the console refuses, in its own words.
    await dialog.locator('[data-test=group-save]').click()
    await dialog.locator('[data-test=group-error]').filter({ hasText: '开启自动发布后请选择目标店铺' }).waitFor()
    await choose(dialog, 'group-shop', '计划美国店（计划用卖家号）')
    await dialog.getByText('欧美质检后发布').click()
    await settledShot('43-task-group-shop')
    await dialog.locator('[data-test=group-save]').click()
    const drawer = page.locator('[data-test=group-drawer]')
    await drawer.getByText('自动发布 · 店铺 计划美国店（计划用卖家号） · 欧美质检后发布').waitFor()
    const saved = (await api('GET', '/api/task-groups')).find((group) => group.publication_reference.enabled)
    assert.deepEqual(saved.publication_reference, { enabled: true, shop_id: shop.id, western_workflow: 'western_quality' })

    // The edit form shows the stored choice again.
    await drawer.locator('[data-test=group-edit]').click()
    const edit = page.locator('.el-dialog').filter({ hasText: '编辑视频任务' })
    await edit.locator('[data-test=group-shop]').filter({ hasText: '计划美国店（计划用卖家号）' }).waitFor()
    await page.keyboard.press('Escape')
    await edit.waitFor({ state: 'hidden' })
    await page.keyboard.press('Escape')
  })

  test('today lists the groups of its date and opens one in full', async () => {
    await open('/today')
    const row = page.locator('[data-test=today-table] .el-table__body-wrapper tr').filter({ hasText: '已入队' })
    await row.waitFor()
    assert.match((await row.innerText()).replace(/\s+/g, ' '), /便携榨汁杯.*美国·英语×2，泰国·泰语×1.*已入队/)
    await settledShot('44-today')
    await row.locator('[data-test=today-open]').click()
    const drawer = page.locator('[data-test=today-drawer]')
    await waitUntil('the full group', async () => (await jobRows(drawer).count()) === 3)
    await settledShot('45-today-group')
    await page.keyboard.press('Escape')
    await drawer.waitFor({ state: 'hidden' })

    // Another date: only its own groups.
    const date = page.locator('.page-header .el-date-editor input').first()
    await date.fill(localDate(1))
    await date.press('Enter')
    await page.locator('[data-test=today-table] .el-table__body-wrapper tr').filter({ hasText: '草稿' }).first().waitFor()
    assert.equal(await page.locator('[data-test=today-table] .el-table__body-wrapper tr').filter({ hasText: '已入队' }).count(), 0)
  })

  test('a group dequeued, rescheduled and deleted from its drawer, each read back from the console', async () => {
    await open('/task-groups')
    const row = (text) => page.locator('[data-test=group-table] .el-table__body-wrapper tr').filter({ hasText: text })
    const drawer = page.locator('[data-test=group-drawer]')
    const confirm = (text) => page.locator('.el-message-box').getByRole('button', { name: text }).click()

    // The queued plan goes back to drafts.
    await row('泰国·泰语×1').locator('[data-test=group-open]').click()
    await drawer.locator('[data-test=group-dequeue]').click()
    await confirm('移出队列')
    await drawer.locator('[data-test=group-status]').filter({ hasText: '草稿' }).waitFor()
    assert.equal((await api('GET', `/api/task-groups/${plan.group.id}`)).status, 'draft')
    await page.keyboard.press('Escape')
    await drawer.waitFor({ state: 'hidden' })

    // Tomorrow's plan moves a day on, then goes.
    await row(localDate(1)).locator('[data-test=group-open]').click()
    await drawer.locator('[data-test=group-reschedule]').click()
    const dialog = page.locator('.el-dialog').filter({ hasText: '改期' })
    // Enter takes the typed date and closes the calendar.
    await dialog.locator('.el-date-editor input').fill(localDate(2))
    await dialog.locator('.el-date-editor input').press('Enter')
    await dialog.locator('[data-test=reschedule-save]').click()
    await dialog.waitFor({ state: 'hidden' })
    await drawer.locator('.el-descriptions').getByText(localDate(2), { exact: true }).waitFor()
    await drawer.locator('[data-test=group-delete]').click()
    await confirm('删除')
    await drawer.waitFor({ state: 'hidden' })
    await waitUntil('the deleted plan to leave the list', async () => (await row(localDate(2)).count()) === 0 && (await row(localDate(1)).count()) === 0)
    assert.deepEqual((await api('GET', '/api/task-groups')).filter((group) => group.scheduled_date !== localDate(0)), [])
  })

  test('at 1280x720 and 1024x768 every table column is in view; below 1024 the menu folds', async () => {
    for (const [width, height] of [[1280, 720], [1024, 768]]) {
      await page.setViewportSize({ width, height })
      for (const route of ['/products', '/videos', '/task-groups', '/today', '/profiles', '/cards', '/settings', '/publication-tasks', '/publication-batches', '/publication-scheduler', '/seller-centre']) {
        await open(route)
        await page.locator('.el-table, .el-form').first().waitFor()
        // Tags zoom in when a table renders: the picture is taken once they stand still.
        await waitUntil('the page to settle', () => page.evaluate(() => document.getAnimations().length === 0))
        await shot(`30-${width}x${height}${route.replace('/', '-')}`)
        assert.deepEqual(await tablesFit(), [], `${route} at ${width}x${height}`)
      }
    }
    await page.setViewportSize({ width: 1000, height: 700 })
    await open('/profiles')
    await waitUntil('the menu to fold', async () => (await page.locator('.aside').evaluate((aside) => aside.getBoundingClientRect().width)) < 100)
    await waitUntil('the page to settle', () => page.evaluate(() => document.getAnimations().length === 0))
    assert.deepEqual(await tablesFit(), [], '/profiles at 1000x700')
    await shot('31-1000x700-profiles')
    await page.setViewportSize({ width: 1440, height: 900 })
  })

  test('the exit action ends the console, and the page says so when the console is gone', async () => {
    await open('/products')
    await page.locator('[data-test=exit-korvel]').click()
    await page.locator('.el-message-box').filter({ hasText: '退出 Korvel？' }).getByRole('button', { name: '退出' }).click()
    await page.locator('[data-test=exited]').waitFor()
    await waitUntil('korvel to end', () => consoleProcess.exitCode !== null, 30000)
    assert.equal(consoleProcess.exitCode, 0)
    assert.match(fs.readFileSync(consoleLog, 'utf8'), new RegExp(`Korvel 控制台：http://127\\.0\\.0\\.1:${consolePort}/`))
    await shot('21-exited')

    // Started again, then gone without a word: the page notices within its health poll.
    consoleProcess = await server.start()
    await open('/videos')
    consoleProcess.kill('SIGTERM')
    await waitUntil('korvel to end', () => consoleProcess.exitCode !== null || consoleProcess.signalCode !== null, 30000)
    await page.locator('[data-test=connection-banner]').waitFor({ timeout: 15000 })
    assert.equal((await page.locator('[data-test=connection-badge]').innerText()).trim(), '未连接')
    await page.locator('[data-test=menu]').getByText('创意卡').click()
    await page.locator('[data-test=load-error]').filter({ hasText: '无法连接本机控制台服务' }).waitFor()
    await shot('22-console-gone')
  })

  test('the page raised no script errors', () => {
    assert.deepEqual(pageErrors, [])
  })
})

// The execution centre, the profiles page's download test and the settings page's generator test,
// on a console of their own (no worker) whose worker row the test writes as the worker would.
describe('execution centre and the generation tests of the profile and settings pages', { concurrency: false }, () => {
  let dir, shots, installation, server, base, browser, page, doubao
  const pageErrors = []
  const SCRIPT = '镜头 1（0-3 秒）：桌面上的保温杯；推近；拿起；字幕“保温 12 小时”\n镜头 2（3-10 秒）：户外倒水；跟拍；饮用；配音“随时一口热水”'

  const api = (method, route, body) => consoleCall(base, method, route, body)
  const storeFile = () => storeFileOf(installation)

  // Row 1 of the worker table, written as the worker process would write it.
  function writeWorkerRow(assignments) {
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', storeFile(), `UPDATE worker_runtime SET ${assignments} WHERE id = 1;`])
  }

  async function open(route) {
    await page.goto(base + route)
    await page.locator('.page-header h2').waitFor()
  }

  async function shot(name) {
    await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true })
  }

  const text = async (selector) => (await page.locator(selector).first().innerText()).trim()
  const showsText = (selector, expected) => waitUntil(`${selector} to read ${expected}`, async () => (await text(selector)) === expected)

  before(async () => {
    const chromePath = process.env.CHROMIUM || findOnPath(['chromium', 'chromium-browser'])
    assert.ok(chromePath, 'chromium on PATH')
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korv-web-ui-exec-'))
    shots = process.env.KORV_SCREENSHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'korv-web-ui-shots-'))
    fs.mkdirSync(shots, { recursive: true })
    installation = install(dir, chromePath)
    // The local coding agent: records its arguments and instruction, writes its answer where the
    // console asked for it.
    const codex = path.join(installation.stubs, 'codex')
    fs.writeFileSync(
      codex,
      `#!/bin/sh\nprintf '%s\\n' "$@" > '${path.join(installation.records, 'codex.args')}'\n` +
        `cat > '${path.join(installation.records, 'codex.stdin')}'\n` +
        `out=''\nprevious=''\nfor argument in "$@"; do\n  [ "$previous" = "--output-last-message" ] && out="$argument"\n  previous="$argument"\ndone\n` +
        `printf '%s\\n' '${SCRIPT.split('\n').join("' '")}' > "$out"\n`,
    )
    fs.chmodSync(codex, 0o755)
    // The chat page as far as a download test reads it: ready once its composer is there.
    doubao = await startFakeSite(dir, 'www.doubao.com', '<!doctype html><title>豆包</title><div id="input-engine-container"><textarea data-testid="chat_input"></textarea></div>')
    const args = chromiumSwitches()
    const windowSwitches = ['--headless=new', ...args, `--host-resolver-rules=MAP www.doubao.com 127.0.0.1:${doubao.port}`, '--ignore-certificate-errors']
    server = await startConsole(dir, installation, { appDirectory: 'Korvel-e2e-execution', env: { KORV_TEST_BROWSER_ARGS: JSON.stringify(windowSwitches) } })
    base = server.base
    ;({ browser, page } = await openBrowserPage(chromium, chromePath, pageErrors))
  })

  after(async () => {
    await browser?.close()
    doubao?.server.close()
    await endConsole(server?.child, installation?.records)
    if (dir && !process.env.KORV_KEEP_TEMP) fs.rmSync(dir, { recursive: true, force: true })
  })

  test('a wait for a person shows at the top until it ends; a stopped worker with a pause reads as paused', async () => {
    // A profile's browser folder lives in the data root's profiles folder.
    const folder = path.join(path.dirname(path.dirname(path.dirname(storeFile()))), 'profiles', 'profile-a')
    fs.mkdirSync(folder, { recursive: true })
    const profile = await api('POST', '/api/profiles', { name: '验证账号', local_path: folder, daily_capacity: 6, cooldown_seconds: 480, priority: 100 })
    await open('/execution-center')
    await showsText('[data-test=worker-status]', '已停止')
    assert.equal(await text('[data-test=worker-message]'), '本地 Worker 尚未启动')
    assert.equal(await text('[data-test=count-queued]'), '0')
    assert.equal(await text('[data-test=available-profiles]'), '1')
    assert.equal(await page.locator('[data-test=person-wait]').count(), 0)

    // The live poll brings the worker's wait in without a reload.
    writeWorkerRow(`status = 'waiting_verification', message = '请在豆包窗口完成滑块验证，完成后任务自动继续', active_profile_id = '${profile.id}'`)
    await page.locator('[data-test=person-wait]').waitFor()
    assert.equal(await text('[data-test=person-wait] .el-alert__title'), '等待人工完成豆包验证：验证账号')
    assert.equal(await text('[data-test=person-wait-message]'), '请在豆包窗口完成滑块验证，完成后任务自动继续')
    assert.equal(await text('[data-test=worker-status]'), '等待人工验证')
    await shot('50-execution-centre-waiting')

    writeWorkerRow(`status = 'stopped', message = '本地 Worker 已停止', active_profile_id = NULL, manual_pause_requested = 1`)
    await page.locator('[data-test=person-wait]').waitFor({ state: 'detached' })
    await showsText('[data-test=worker-status]', '已暂停')
    assert.equal(await text('[data-test=worker-message]'), 'Worker 已手动暂停；恢复前不会领取或重试队列任务。')
  })

  test('resume, pause and resume-schedule show the console answers, refusals included', async () => {
    await open('/execution-center')
    await showsText('[data-test=worker-status]', '已暂停')
    const answer = page.locator('[data-test=action-answer] .el-alert__title')
    const cases = [
      { button: 'worker-pause', answer: 'Worker 已手动暂停；恢复前不会领取或重试队列任务。', status: '已暂停' },
      { button: 'worker-resume', answer: '已按手动操作恢复 Worker；Worker 未启动', status: '已停止' },
      { button: 'worker-resume', error: '当前没有已入队的视频生成任务，无需启动 Worker', status: '已停止' },
      { rest: '2026-12-27T03:00:00', button: 'worker-resume-schedule', answer: '已立即恢复调度：结束原定 2026-12-27T03:00:00 前的休息', status: '空闲' },
      { button: 'worker-resume-schedule', answer: '当前没有进行中的休息', status: '空闲' },
    ]
    for (const step of cases) {
      if (step.rest) writeWorkerRow(`rest_until = '${step.rest}'`)
      await page.evaluate(() => document.querySelectorAll('.el-message').forEach((node) => node.remove()))
      await page.locator(`[data-test=${step.button}]`).click()
      if (step.error) {
        const message = page.locator('.el-message--error').last()
        await message.waitFor()
        assert.equal((await message.innerText()).trim(), step.error, step.button)
      } else {
        await waitUntil(`the answer of ${step.button}`, async () => {
          const shown = (await answer.count()) > 0 ? (await answer.innerText()).trim() : ''
          if (shown !== step.answer) throw new Error(`shown: ${shown}`)
          return true
        })
      }
      await showsText('[data-test=worker-status]', step.status)
    }
    await shot('51-execution-centre-answers')
  })

  test('the generator test runs the saved generator on a chosen product and shows its model and script', async () => {
    const product = await api('POST', '/api/products', { name: '保温杯', features: '304 不锈钢\n保温 12 小时', tiktok_product_id: '', auto_quality_enabled: false, default_publication_shop_id: '' })
    const picture = path.join(dir, 'cup.png')
    execFileSync('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240', '-frames:v', '1', picture])
    const form = new FormData()
    form.append('role', 'main')
    form.append('image', new Blob([fs.readFileSync(picture)], { type: 'image/png' }), 'cup.png')
    await api('POST', `/api/products/${product.id}/images`, form)

    await open('/settings')
    await page.getByText('本机 Codex CLI').click()
    await page.locator('[data-test=settings-save]').click()
    await page.locator('.el-message--success').filter({ hasText: '设置已保存' }).waitFor()
    await page.locator('[data-test=generator-test-product]').click()
    await page.locator('.el-select-dropdown__item').filter({ hasText: '保温杯' }).click()
    await page.locator('[data-test=generator-test-run]').click()
    await page.locator('[data-test=generator-test-result]').waitFor()
    assert.equal(await text('[data-test=generator-test-model]'), 'Codex CLI')
    assert.equal(await text('[data-test=generator-test-script]'), SCRIPT)
    assert.equal(await page.locator('[data-test=generator-test-progress]').count(), 0)
    const recorded = fs.readFileSync(path.join(installation.records, 'codex.args'), 'utf8').split('\n')
    assert.equal(recorded[0], 'exec')
    assert.equal(recorded.filter((argument) => argument === '--image').length, 1)
    assert.match(fs.readFileSync(path.join(installation.records, 'codex.stdin'), 'utf8'), /为 保温杯 制作 10 秒 9:16 电商短视频。/)
    await page.locator('[data-test=generator-test-result]').scrollIntoViewIfNeeded()
    await shot('52-settings-generator-test')
  })

  test('a profile download test is followed until the file the extension saved is caught, with its paths as text', async () => {
    await open('/profiles')
    await page.locator('[data-test=profile-download-test]').first().click()
    const card = page.locator('[data-test=download-test]')
    await card.waitFor()
    const status = card.locator('[data-test=download-test-status]')
    await waitUntil('the test window to wait for the download', async () => (await status.innerText()).trim() === '等待操作')
    assert.equal(
      (await card.locator('[data-test=download-test-message]').innerText()).trim(),
      '请在豆包窗口打开目标视频，并点击“豆包视频去水印”扩展自身的下载按钮；系统正在等待浏览器下载事件。',
    )
    await shot('53-profiles-download-test-waiting')

    // The extension saves its video into the test's download folder.
    const dataApp = path.dirname(storeFile())
    const [statusFile] = fs.readdirSync(path.join(dataApp, 'download-tests'))
    const testId = path.basename(statusFile, '.json')
    const folder = path.join(dataApp, 'downloads', 'extension-tests', testId)
    const video = path.join(dir, 'saved.mp4')
    execFileSync('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=3:size=320x240:rate=25', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', video])
    fs.copyFileSync(video, path.join(folder, 'saved.mp4.part'))
    fs.renameSync(path.join(folder, 'saved.mp4.part'), path.join(folder, 'saved.mp4'))
    await waitUntil('the test to complete', async () => (await status.innerText()).trim() === '已完成')
    assert.equal((await card.locator('[data-test=download-test-message]').innerText()).trim(), '已捕获扩展写入的浏览器下载，请人工核验是否无水印。')
    assert.equal((await card.locator('[data-test=download-test-file]').innerText()).trim(), `下载文件：${path.join(folder, `extension-${testId}.mp4`)}`)
    assert.equal(
      (await card.locator('[data-test=download-test-evidence]').innerText()).trim(),
      `证据：${path.join(dataApp, 'evidence', 'extension-tests', testId, 'extension_download.json')}`,
    )
    await waitUntil('the profile shown free again once the test ended', async () => (await page.locator('[data-test=profile-lock]').count()) === 0)
    await shot('54-profiles-download-test-completed')
  })

  test('a queued group adds its jobs to the execution centre; a recovery status file shows at its job', async () => {
    const [product] = (await api('GET', '/api/products')).filter((entry) => entry.name === '保温杯')
    const group = await api('POST', '/api/task-groups', {
      product_id: product.id,
      scheduled_date: localDate(0),
      language_tasks: [{ country: '美国', language: '英语', output_count: 1 }, { country: '泰国', language: '泰语', output_count: 1 }],
    })
    await open('/execution-center')
    await showsText('[data-test=count-queued]', '0')
    await api('POST', `/api/task-groups/${group.id}/queue`)
    await showsText('[data-test=count-queued]', '2')

    // A verification the worker left open at a profile: shown at the top while the profile waits.
    const jobs = (await api('GET', `/api/task-groups/${group.id}`)).jobs
    const [profile] = await api('GET', '/api/profiles')
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', storeFile(),
      `UPDATE profiles SET status = 'attention', last_error = '等待人工完成豆包验证：滑块验证' WHERE id = '${profile.id}';` +
      `INSERT INTO execution_events (id, generation_job_id, profile_id, event_type, message, evidence_path, created_at) VALUES ` +
      `('${'e'.repeat(32)}', '${jobs[1].id}', '${profile.id}', 'manual_verification_required', '请在窗口中完成豆包滑块验证', '', '2026-12-27T01:00:00');`])
    const verification = page.locator('[data-test=open-verification]')
    await verification.waitFor()
    assert.equal((await verification.locator('.el-alert__title').innerText()).trim(), '等待人工完成豆包验证：验证账号')
    assert.match(await verification.innerText(), /请在窗口中完成豆包滑块验证/)
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', storeFile(), `UPDATE profiles SET status = 'available', last_error = '' WHERE id = '${profile.id}';`])
    await verification.waitFor({ state: 'detached' })

    // A recovery attempt that ended with the job waiting for another video, as its child leaves it.
    const job = jobs[0]
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', storeFile(), `UPDATE generation_jobs SET status = 'recovery_required' WHERE id = '${job.id}';`])
    const recoveries = path.join(path.dirname(storeFile()), 'recovery-downloads')
    fs.mkdirSync(recoveries, { recursive: true })
    const record = { status: 'recovery_required', message: '补下载文件与已归档视频相同，任务仍等待另一条视频。', updated_at: '2026-12-27T01:00:00+00:00', lease_seconds: 120 }
    fs.writeFileSync(path.join(recoveries, `${job.id}.json`), JSON.stringify(record, null, 2))

    await open('/task-groups')
    await page.locator('[data-test=group-table] .el-table__body-wrapper tr').filter({ hasText: '保温杯' }).locator('[data-test=group-open]').click()
    const recovery = page.locator('[data-test=group-drawer] [data-test=recovery-download]')
    await recovery.locator('[data-test=recovery-status]').waitFor()
    assert.equal((await recovery.locator('[data-test=recovery-status]').innerText()).trim(), '待人工核对')
    assert.equal((await recovery.locator('[data-test=recovery-message]').innerText()).trim(), '补下载文件与已归档视频相同，任务仍等待另一条视频。')
    assert.equal(await recovery.locator('[data-test=recovery-error]').count(), 0)
    await shot('55-task-group-recovery')
  })

  test('the page raised no script errors', () => {
    assert.deepEqual(pageErrors, [])
  })
})
