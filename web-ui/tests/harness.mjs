// The pieces the end-to-end files share: the console's private installation with its recording
// stubs, the console started on a free loopback port, and the deadline wait.
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import https from 'node:https'
import net from 'node:net'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const repository = path.resolve(here, '..', '..')
export const executableSource = process.env.KORV_EXECUTABLE
export const resourceSource = path.resolve(process.env.KORV_RESOURCE_SOURCE || path.join(repository, 'resources'))
export const WAIT_MS = 30000

export function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name)
      try {
        fs.accessSync(candidate, fs.constants.X_OK)
        return candidate
      } catch {
        // next
      }
    }
  }
  return null
}

function loopbackPortIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer()
    server.once('error', () => resolve(false))
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)))
  })
}

// A port drawn below the kernel's ephemeral range (32768 and up): a port handed out by listen(0)
// can be taken a moment later as the local port of a client connection of a test running in
// parallel, before the console binds it.
export async function freeLoopbackPort() {
  for (let attempt = 0; attempt < 200; ++attempt) {
    const port = 20000 + Math.floor(Math.random() * 12001)
    if (await loopbackPortIsFree(port)) return port
  }
  throw new Error('no free loopback port between 20000 and 32000')
}

export async function waitUntil(what, condition, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs
  let last
  for (;;) {
    try {
      const value = await condition()
      if (value) return value
    } catch (error) {
      last = error
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`)
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

// A private installation: the executable beside a resource root of its own, recording stubs of
// the desktop programs first on PATH, and the per-user data folder in the same temporary folder.
export function install(dir, chromePath) {
  const executable = path.join(dir, 'korvel')
  try {
    fs.linkSync(executableSource, executable)
  } catch {
    fs.copyFileSync(executableSource, executable)
    fs.chmodSync(executable, 0o755)
  }
  const resources = path.join(dir, 'resources')
  fs.mkdirSync(path.join(resources, 'config'), { recursive: true })
  for (const name of fs.readdirSync(path.join(resourceSource, 'config'))) {
    fs.copyFileSync(path.join(resourceSource, 'config', name), path.join(resources, 'config', name))
  }
  fs.mkdirSync(path.join(resources, 'web-ui'), { recursive: true })
  fs.symlinkSync(path.join(resourceSource, 'web-ui', 'dist'), path.join(resources, 'web-ui', 'dist'))
  const stubs = path.join(dir, 'stubs')
  const records = path.join(dir, 'records')
  fs.mkdirSync(stubs)
  fs.mkdirSync(records)
  for (const program of ['xdg-open', 'notify-send']) {
    const stub = path.join(stubs, program)
    fs.writeFileSync(stub, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${path.join(records, program + '.log')}'\n`)
    fs.chmodSync(stub, 0o755)
  }
  // The browser of the console's login windows: the real chromium (headless, by the console's
  // test switches), which the test closes as an operator would by ending it; its process id goes
  // to chromium.pids. A profile whose folder name holds "打不开" plays a Chrome that cannot start.
  const browserStub = path.join(stubs, 'chromium')
  fs.writeFileSync(
    browserStub,
    `#!/bin/sh\nprintf '%s\\n' "$*" >> '${path.join(records, 'chromium.log')}'\n` +
      `case "$*" in *打不开*) exit 1;; esac\n` +
      `echo $$ >> '${path.join(records, 'chromium.pids')}'\n` +
      `exec '${chromePath}' "$@"\n`,
  )
  fs.chmodSync(browserStub, 0o755)
  for (const name of ['google-chrome-stable', 'google-chrome', 'chromium-browser']) fs.symlinkSync(browserStub, path.join(stubs, name))
  return { executable, stubs, records, dataHome: path.join(dir, 'xdg') }
}

// The console of a private installation on a free loopback port, its data root in the
// installation's temporary folder, without a browser window or a worker; `env` adds to (or
// overrides) the environment, `appDirectory` names the per-user data folder. The answer keeps
// the port and environment, so `start()` brings the same console up again after it ended; `child`
// is the running process and `log` the file its output goes to.
export async function startConsole(dir, installation, { appDirectory, env = {} }) {
  const port = await freeLoopbackPort()
  const server = {
    port,
    base: `http://127.0.0.1:${port}`,
    log: path.join(dir, 'console.log'),
    child: null,
    env: {
      ...process.env,
      PATH: `${installation.stubs}${path.delimiter}${process.env.PATH}`,
      XDG_DATA_HOME: installation.dataHome,
      KORV_APP_DATA_DIRECTORY: appDirectory,
      KORV_DESKTOP_TRAY: 'off',
      ...env,
    },
    async start() {
      const logFd = fs.openSync(server.log, 'a')
      const child = spawn(installation.executable, ['--port', String(port), '--no-browser', '--no-worker'], {
        cwd: dir,
        stdio: ['ignore', logFd, logFd],
        env: server.env,
      })
      fs.closeSync(logFd)
      server.child = child
      const state = await waitUntil('the console to answer /api/health', async () => {
        if (child.exitCode !== null || child.signalCode !== null) return 'ended'
        return (await fetch(`${server.base}/api/health`)).ok && 'answering'
      })
      if (state === 'ended') throw new Error(`korvel ended with ${child.exitCode ?? child.signalCode}: ${fs.readFileSync(server.log, 'utf8')}`)
      return child
    },
  }
  await server.start()
  return server
}

// The switches of every headless chromium the tests start: the one driving the page and the
// console's own windows.
// The page tests' browser: headless chromium with one page in a desktop-sized Chinese context;
// the page's uncaught errors go into `pageErrors`, which each suite checks at its end.
export async function openBrowserPage(chromium, chromePath, pageErrors, contextOptions = {}) {
  const browser = await chromium.launch({ executablePath: chromePath, headless: true, args: chromiumSwitches() })
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN', ...contextOptions })
  const page = await context.newPage()
  page.on('pageerror', (error) => pageErrors.push(error.message))
  return { browser, context, page }
}

export function chromiumSwitches() {
  const args = ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-gpu']
  if (process.getuid?.() === 0) args.push('--no-sandbox')
  return args
}

// A site on 127.0.0.1 over TLS answering one page for every path (a login window's Chrome maps
// the site's host names here and takes the self-signed certificate); it never reaches the outside.
export async function startFakeSite(dir, commonName, html) {
  const key = path.join(dir, `${commonName}-key.pem`)
  const cert = path.join(dir, `${commonName}-cert.pem`)
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${commonName}`, '-days', '1', '-keyout', key, '-out', cert], { stdio: 'ignore' })
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
    response.end(html)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { server, port: server.address().port }
}

// The process ids the chromium stub recorded: the login windows the console opened.
export function recordedChromiumPids(records) {
  try {
    return fs.readFileSync(path.join(records, 'chromium.pids'), 'utf8').split('\n').filter(Boolean).map(Number)
  } catch {
    return []
  }
}

// Ends every recorded login window and then the console (SIGTERM, SIGKILL after 15 seconds).
export async function endConsole(consoleProcess, records) {
  for (const pid of recordedChromiumPids(records)) {
    try {
      process.kill(pid, 'SIGKILL')
    } catch {
      // already gone
    }
  }
  if (consoleProcess && consoleProcess.exitCode === null) {
    consoleProcess.kill('SIGTERM')
    await waitUntil('korvel to end', () => consoleProcess.exitCode !== null || consoleProcess.signalCode !== null, 15000).catch(() => consoleProcess.kill('SIGKILL'))
  }
}

// The fake seller centre program (KORV_FAKE_SELLER_CENTRE, built with the C++ tests) on a port of
// its own: its JSON line (port, spki, hosts, browser_args, certificate) and calls of its
// /__fake/ endpoints over HTTPS with its certificate. `end()` stops it.
export async function startSellerCentreProgram(program) {
  const child = spawn(program, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] })
  let buffered = ''
  const line = await waitUntil('the fake seller centre to print its address', async () => {
    if (child.exitCode !== null) throw new Error(`fake seller centre ended with ${child.exitCode}`)
    const chunk = child.stdout.read()
    if (chunk) buffered += chunk.toString()
    const end = buffered.indexOf('\n')
    return end >= 0 ? buffered.slice(0, end) : null
  })
  const info = JSON.parse(line)
  const ca = fs.readFileSync(info.certificate)
  const call = (method, target, body) => new Promise((resolve, reject) => {
    const request = https.request({ host: '127.0.0.1', port: info.port, method, path: target, ca, servername: 'localhost', headers: { 'Content-Type': 'application/json' } }, (response) => {
      let text = ''
      response.on('data', (part) => { text += part })
      response.on('end', () => (response.statusCode >= 200 && response.statusCode < 300 ? resolve(text ? JSON.parse(text) : null) : reject(new Error(`${method} ${target}: ${response.statusCode} ${text}`))))
    })
    request.setTimeout(WAIT_MS, () => request.destroy(new Error(`${method} ${target}: no answer`)))
    request.on('error', reject)
    if (body !== undefined) request.write(JSON.stringify(body))
    request.end()
  })
  return {
    ...info,
    scenario: (settings) => call('POST', '/__fake/scenario', settings),
    control: (action) => call('POST', '/__fake/control', action),
    journal: async () => (await call('GET', '/__fake/log')).journal,
    end: () => { if (child.exitCode === null) child.kill('SIGTERM') },
  }
}

// One call of the console's API: a JSON body (or a FormData as it is), the answer's JSON; an
// answer other than 2xx fails with its status and text.
export async function consoleCall(base, method, route, body) {
  const init = { method, headers: {} }
  if (body instanceof FormData) init.body = body
  else if (body !== undefined) {
    init.body = JSON.stringify(body)
    init.headers['Content-Type'] = 'application/json'
  }
  const answer = await fetch(base + route, init)
  const text = await answer.text()
  if (!answer.ok) throw new Error(`${method} ${route}: ${answer.status} ${text}`)
  return text ? JSON.parse(text) : undefined
}

// The store file of a private installation's data root (exactly one).
export function storeFileOf(installation) {
  const found = execFileSync('find', [installation.dataHome, '-name', 'korvel.db', '-type', 'f']).toString().trim().split('\n').filter(Boolean)
  if (found.length !== 1) throw new Error(`one store file under ${installation.dataHome}: ${found.join(', ')}`)
  return found[0]
}

// The local calendar date `offsetDays` from today, as the console writes dates (YYYY-MM-DD).
export function localDate(offsetDays = 0) {
  const day = new Date()
  day.setDate(day.getDate() + offsetDays)
  return `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`
}
