// The baseline of the browser benchmark: playwright-core driving the same chromium on the same
// local page. Prints one JSON line {"click_ms": [...], "evaluate_us": [...]}, one figure per
// operation, for the benchmark program to report beside its own.
//
//   node bench/playwright_baseline.mjs <chromium> <page url> <clicks> <evaluations> [switches as JSON]
import { createRequire } from 'node:module'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
// playwright-core lives in the page's dependencies.
const require = createRequire(path.join(here, '..', 'web-ui', 'package.json'))
const { chromium } = require('playwright-core')

const [executablePath, url, clicks, evaluations, switches] = process.argv.slice(2)
const browser = await chromium.launch({ executablePath, headless: true, args: JSON.parse(switches || '[]') })
try {
  const page = await browser.newPage()
  await page.goto(url)
  const button = page.locator('#b')
  // Warm-up, as the benchmark program warms its own page.
  for (let i = 0; i < 5; ++i) await button.click()
  const clickMs = []
  for (let i = 0; i < Number(clicks); ++i) {
    const start = process.hrtime.bigint()
    await button.click()
    clickMs.push(Number(process.hrtime.bigint() - start) / 1e6)
  }
  for (let i = 0; i < 20; ++i) await page.evaluate((n) => n + 1, i)
  const evaluateUs = []
  for (let i = 0; i < Number(evaluations); ++i) {
    const start = process.hrtime.bigint()
    await page.evaluate((n) => n + 1, i)
    evaluateUs.push(Number(process.hrtime.bigint() - start) / 1e3)
  }
  console.log(JSON.stringify({ click_ms: clickMs, evaluate_us: evaluateUs }))
} finally {
  await browser.close()
}
