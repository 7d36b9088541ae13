// End-to-end test of the console's maintenance and member pages: backups (made, downloaded,
// restored; a hostile upload refused), the data-location move refused by a destination rule, the
// storage clean-up, and a member sign-in against a local fake cloud with the partner's earnings
// and the credit prices, driven against the real korvel console on a loopback port with a
// temporary data root, in headless Debian chromium.
//
//   KORV_EXECUTABLE=/path/to/korvel node tests/e2e-maintenance.mjs
//
// Optional: KORV_RESOURCE_SOURCE, CHROMIUM and KORV_SCREENSHOT_DIR as for tests/e2e.mjs.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { chromium } from 'playwright-core'
import { endConsole, executableSource, findOnPath, install, openBrowserPage, resourceSource, startConsole, WAIT_MS, waitUntil } from './harness.mjs'

// The vendor cloud as far as the member page asks it: one account, a wrong password refused as
// the cloud refuses it, and the signed-in reads answered with small records.
function startFakeCloud() {
  const requests = []
  const bodies = {}
  const answers = {
    'POST /auth/login': (body) =>
      body.password === 'right-password'
        ? [200, { jwt: 'jwt-1', refreshToken: 'refresh-1', userId: 'member-7', role: 'client' }]
        : [401, { message: '邮箱或密码错误' }],
    'GET /user/me': () => [200, { nickname: '测试会员' }],
    'GET /partner/summary': () => [200, { level: '普通会员', referralCode: { canBind: false } }],
    'GET /wallet/balance': () => [200, { balance: 12.5, currency: 'USD' }],
    'GET /wallet/ledger': () => [200, { items: [{ id: 'l-1', amount: 12.5, direction: 'income' }], total: 1 }],
    'GET /partner/invite-records': () => [200, { items: [], total: 0 }],
    'GET /news': () => [200, { items: [{ title: '新版本发布', content: '修复了若干问题' }] }],
    'GET /help': () => [200, { items: [{ title: '如何备份', content: '在备份与存储页创建备份' }] }],
    'GET /version': () => [200, { allowed: '0.0.1', latest: '9.9.9' }],
    'GET /changelog': () => [200, { items: [{ version: '9.9.9', changelog: '更快的发布' }] }],
    'POST /upload/file': () => [200, { url: 'https://files.example/feedback/shot.png', name: 'shot.png' }],
    'POST /feedback': () => [200, { id: 'fb-1' }],
    'GET /credit/capabilities': () => [200, { items: [{ feature: 'AI 拍摄脚本', credits: 2 }, { feature: '云端批量脚本', credits: 12 }] }],
    'GET /partner/content-access': () => [200, { canAccess: true, level: '合伙人' }],
    'GET /partner/commissions': () => [200, { items: [{ id: 'c-1', amount: 3.2, status: 'settled' }], total: 1 }],
    'GET /partner/payouts/available': () => [200, { available: 3.2, currency: 'USD' }],
    'GET /partner/payouts': () => [403, { message: '合伙人申请通过后才能查看提现记录' }],
  }
  const server = http.createServer((request, response) => {
    let text = ''
    request.on('data', (chunk) => (text += chunk))
    request.on('end', () => {
      const route = request.url.split('?')[0]
      requests.push(`${request.method} ${route}`)
      const answer = answers[`${request.method} ${route}`]
      bodies[`${request.method} ${route}`] = text
      let parsed = {}
      try {
        parsed = text ? JSON.parse(text) : {}
      } catch {
        // a raw upload
      }
      const [status, body] = answer ? answer(parsed) : [404, { message: '没有这个接口' }]
      response.writeHead(status, { 'Content-Type': 'application/json' })
      response.end(JSON.stringify(body))
    })
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, requests, bodies, port: server.address().port })))
}

describe('maintenance and member pages', { concurrency: false }, () => {
  let dir, shots, installation, consoleProcess, base, browser, page, cloud, dataRoot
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

  async function shot(name) {
    await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true, animations: 'disabled' })
  }

  async function open(route) {
    await page.goto(base + route)
    await page.locator('.page-header h2').waitFor()
  }

  async function confirmBox(buttonText) {
    await page.locator('.el-message-box').getByRole('button', { name: buttonText }).click()
  }

  async function productNames() {
    return (await api('GET', '/api/products')).map((product) => product.name).sort()
  }

  before(async () => {
    assert.ok(executableSource, 'KORV_EXECUTABLE names the korvel executable')
    assert.ok(fs.existsSync(path.join(resourceSource, 'web-ui', 'dist', 'index.html')), `built page files in ${resourceSource}/web-ui/dist`)
    const chromePath = process.env.CHROMIUM || findOnPath(['chromium', 'chromium-browser'])
    assert.ok(chromePath, 'chromium on PATH')
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korv-web-ui-maint-'))
    shots = process.env.KORV_SCREENSHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'korv-web-ui-maint-shots-'))
    fs.mkdirSync(shots, { recursive: true })
    installation = install(dir, chromePath)
    cloud = await startFakeCloud()
    const server = await startConsole(dir, installation, {
      appDirectory: 'Korvel-e2e-maintenance',
      env: { KORV_VIDEO_CLOUD_API_BASE_URL: `http://127.0.0.1:${cloud.port}` },
    })
    ;({ child: consoleProcess, base } = server)
    dataRoot = (await api('GET', '/api/data-location')).root
    ;({ browser, page } = await openBrowserPage(chromium, chromePath, pageErrors, { acceptDownloads: true }))
    console.log(`# screenshots: ${shots}`)
  })

  after(async () => {
    await browser?.close()
    cloud?.server.close()
    await endConsole(consoleProcess, installation?.records)
    if (dir && !process.env.KORV_KEEP_TEMP) fs.rmSync(dir, { recursive: true, force: true })
  })

  test('a backup is made, downloaded and restored; the page reloads with the old data', async () => {
    await api('POST', '/api/products', { name: '备份前的商品', features: '', tiktok_product_id: '', auto_quality_enabled: false, default_publication_shop_id: '' })
    await open('/backups')
    await page.locator('[data-test=include-tasks]').click()
    await page.locator('[data-test=backup-create]').click()
    const row = page.locator('[data-test=backup-table] .el-table__body tr').filter({ hasText: '手动备份' }).first()
    await row.waitFor()
    assert.match(await row.innerText(), /数据库、商品资料、任务数据/)
    await shot('backups')

    const [download] = await Promise.all([page.waitForEvent('download'), row.locator('[data-test=backup-download]').click()])
    const saved = path.join(dir, download.suggestedFilename())
    await download.saveAs(saved)
    assert.match(download.suggestedFilename(), /^Korvel-manual-\d{8}-\d{6}-[0-9a-f]{8}\.zip$/)
    assert.equal(fs.readFileSync(saved).subarray(0, 2).toString(), 'PK')

    await api('POST', '/api/products', { name: '备份后的商品', features: '', tiktok_product_id: '', auto_quality_enabled: false, default_publication_shop_id: '' })
    assert.deepEqual(await productNames(), ['备份前的商品', '备份后的商品'].sort())

    await row.locator('[data-test=backup-restore]').click()
    assert.match(await page.locator('.el-message-box').innerText(), /当前的数据库和商品资料将被替换/)
    const reloaded = page.waitForEvent('load', { timeout: WAIT_MS })
    await confirmBox('还原')
    const message = page.locator('[data-test=restore-message]')
    await message.waitFor()
    assert.equal((await message.innerText()).trim(), '备份已还原，页面将自动刷新。还原前的数据已另存为一份本地备份；生成的视频未被改动。')
    await shot('backups-restored')
    await reloaded
    await page.locator('[data-test=backup-table] .el-table__body tr').filter({ hasText: '还原前自动备份' }).first().waitFor()
    await open('/products')
    await page.getByText('备份前的商品').first().waitFor()
    assert.equal(await page.getByText('备份后的商品').count(), 0)
    assert.deepEqual(await productNames(), ['备份前的商品'])

    // The downloaded package, made hostile: an entry that climbs out of the staging folder, listed
    // in its manifest so that only the entry-name rule can refuse it.
    const hostile = path.join(dir, 'hostile.zip')
    execFileSync('python3', ['-c', `
import hashlib, json, sys, zipfile
source, target = sys.argv[1], sys.argv[2]
payload = b"escaped"
with zipfile.ZipFile(source) as zin, zipfile.ZipFile(target, "w") as zout:
    manifest = json.loads(zin.read("manifest.json"))
    manifest["files"].append({"path": "../evil.txt", "size": len(payload), "sha256": hashlib.sha256(payload).hexdigest()})
    zout.writestr("manifest.json", json.dumps(manifest))
    for item in zin.infolist():
        if item.filename != "manifest.json":
            zout.writestr(item, zin.read(item.filename))
    zout.writestr("../evil.txt", payload)
`, saved, hostile])
    await open('/backups')
    await page.locator('[data-test=backup-file]').setInputFiles(hostile)
    assert.match(await page.locator('.el-message-box').innerText(), /hostile\.zip/)
    await confirmBox('上传并还原')
    const refusal = page.locator('[data-test=restore-error]')
    await refusal.waitFor()
    assert.equal((await refusal.innerText()).trim(), '备份中存在不安全的文件路径')
    assert.equal(fs.existsSync(path.join(dataRoot, 'data', 'evil.txt')), false)
    await shot('backups-hostile-upload')
  })

  test('a move into the data root itself is refused with the console message', async () => {
    await open('/backups')
    await page.locator('[data-test=data-root]').waitFor()
    assert.equal((await page.locator('[data-test=data-root]').innerText()).trim(), dataRoot)
    await page.locator('input[data-test=move-target]').fill(path.join(dataRoot, 'inside'))
    await page.locator('[data-test=move-start]').click()
    assert.match(await page.locator('.el-message-box').innerText(), /控制台会自动关闭/)
    await confirmBox('开始迁移')
    const refusal = page.locator('[data-test=move-error]')
    await refusal.waitFor()
    assert.equal((await refusal.innerText()).trim(), '新的数据目录不能是当前目录的子目录或父目录')
    assert.equal((await fetch(`${base}/api/health`)).ok, true)
    await shot('data-location-refused')
  })

  test('the clean-up removes a stale partial download and the summary shows it gone', async () => {
    const downloads = path.join(dataRoot, 'data', 'app', 'downloads', 'job-1')
    fs.mkdirSync(downloads, { recursive: true })
    const partial = path.join(downloads, 'clip.mp4.crdownload')
    fs.writeFileSync(partial, Buffer.alloc(4096, 1))
    const twoDaysAgo = new Date(Date.now() - 2 * 24 * 3600 * 1000)
    fs.utimesSync(partial, twoDaysAgo, twoDaysAgo)
    await open('/backups')
    const reclaimable = page.locator('[data-test=reclaimable-table]')
    await reclaimable.getByText('超过一天的未完成下载').waitFor()
    await page.locator('[data-test=storage-cleanup]').click()
    await confirmBox('清理')
    const message = page.locator('[data-test=cleanup-message]')
    await message.waitFor()
    const text = await message.innerText()
    assert.match(text, /本地临时文件与过期证据已清理/)
    assert.match(text, /超过一天的未完成下载：已释放 4\.0 KB/)
    await reclaimable.getByText('没有可清理的文件').waitFor()
    assert.equal(fs.existsSync(partial), false)
    assert.match(await page.locator('[data-test=storage-protected]').innerText(), /不会删除视频库、商品资料、浏览器账号、数据库、备份、未归档下载或待处理任务证据。/)
    await shot('storage-after-cleanup')
  })

  test('a member signs in against the local cloud; the update check shows both versions', async () => {
    await open('/account')
    await page.locator('[data-test=account-signed-out]').waitFor()
    await page.locator('[data-test=update-check]').click()
    await page.locator('[data-test=update-error]').waitFor()
    assert.equal((await page.locator('[data-test=update-error]').innerText()).trim(), '尚未登录会员账户')
    await shot('account-signed-out')

    await page.locator('input[data-test=login-email]').fill('Member@Example.com')
    await page.locator('input[data-test=login-password]').fill('wrong-password')
    await page.locator('[data-test=login-submit]').click()
    await page.locator('[data-test=account-error]').waitFor()
    assert.equal((await page.locator('[data-test=account-error]').innerText()).trim(), '邮箱或密码错误')

    await page.locator('input[data-test=login-password]').fill('right-password')
    await page.locator('[data-test=login-submit]').click()
    await page.locator('[data-test=account-summary]').waitFor()
    assert.equal((await page.locator('[data-test=account-name]').innerText()).trim(), 'member@example.com')
    await page.locator('[data-test=account-wallet]').getByText('12.5').first().waitFor()
    await page.locator('[data-test=news]').getByText('新版本发布').waitFor()
    await page.locator('[data-test=update-check]').click()
    const result = page.locator('[data-test=update-result]')
    await result.waitFor()
    assert.match(await result.innerText(), /9\.9\.9/)
    assert.match(await result.innerText(), /已是最新版本/)
    await page.locator('[data-test=updates]').getByText('更快的发布').waitFor()
    await shot('account-signed-in')
    assert.ok(cloud.requests.includes('POST /auth/login'))

    // The partner's earnings and the cloud's credit prices, each read on its own: the refused
    // payout list shows the cloud's words while the others show their answers.
    const credits = page.locator('[data-test=account-credits]')
    await credits.getByText('云端批量脚本').waitFor()
    assert.match(await credits.innerText(), /AI 拍摄脚本\s+2/)
    const earnings = page.locator('[data-test=account-partner-earnings]')
    await earnings.locator('[data-test=partner-commissions]').getByText('c-1').waitFor()
    assert.match(await earnings.locator('[data-test=partner-content-access]').innerText(), /canAccess\s+true/)
    assert.match(await earnings.locator('[data-test=partner-commissions]').innerText(), /3\.2\s+settled/)
    assert.match(await earnings.locator('[data-test=partner-payouts-available]').innerText(), /available\s+3\.2/)
    assert.equal((await earnings.locator('[data-test=partner-payouts]').innerText()).trim(), '合伙人申请通过后才能查看提现记录')
    for (const route of ['GET /credit/capabilities', 'GET /partner/content-access', 'GET /partner/commissions',
      'GET /partner/payouts/available', 'GET /partner/payouts']) assert.ok(cloud.requests.includes(route), route)
    await earnings.scrollIntoViewIfNeeded()
    await shot('account-partner-earnings-and-credits')

    // Feedback with its one picture: the picture is stored first, its description goes along.
    const picture = path.join(dir, 'shot.png')
    execFileSync('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=red:s=32x32', '-frames:v', '1', picture])
    const feedback = page.locator('[data-test=feedback]')
    await feedback.locator('input[data-test=feedback-picture]').setInputFiles(picture)
    await feedback.getByText('shot.png').waitFor()
    await feedback.locator('textarea').fill('发布页希望支持批量重试')
    await feedback.getByRole('button', { name: '提交反馈' }).click()
    await page.getByText('反馈已提交，谢谢').waitFor()
    assert.deepEqual(JSON.parse(cloud.bodies['POST /feedback']), {
      tag: 'suggestion', title: '', content: '发布页希望支持批量重试', attachments: [{ url: 'https://files.example/feedback/shot.png', name: 'shot.png' }],
    })
    assert.equal(cloud.bodies['POST /upload/file'].length > 0, true)
    assert.deepEqual(pageErrors, [])
  })
})
