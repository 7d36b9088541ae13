// The host's own console page makes the video library's thumbnails: it asks for videos whose
// thumbnail is pending, decodes a frame of each in this browser and uploads a small JPEG. The
// console answers other machines an empty list, and the page only tries on the host itself.
import type { VideoAsset } from './api/records'
import { videosApi } from './api/videos'

const THUMBNAIL_MAX_EDGE = 360
const IDLE_WAIT_MS = 8000
const DECODE_TIMEOUT_MS = 30000

type Listener = (assetId: string) => void
const listeners = new Set<Listener>()
const failedThisSession = new Set<string>()
let wake: (() => void) | null = null
let running = false

export function onThumbnailReady(listener: Listener): () => void {
  listeners.add(listener)
  return () => listeners.delete(listener)
}

// Look for pending thumbnails now (after an import or a replacement) instead of at the next tick.
export function kickThumbnails(): void {
  if (wake) wake()
}

export function isHostPage(): boolean {
  const host = location.hostname.replace(/^\[|\]$/g, '')
  return host === 'localhost' || host === '::1' || /^127\./.test(host)
}

function waitFor(video: HTMLVideoElement, event: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const timer = window.setTimeout(() => finish(new Error('视频解码超时')), DECODE_TIMEOUT_MS)
    const onEvent = () => finish()
    const onError = () => finish(new Error('浏览器无法解码该视频'))
    function finish(error?: Error) {
      window.clearTimeout(timer)
      video.removeEventListener(event, onEvent)
      video.removeEventListener('error', onError)
      if (error) reject(error)
      else resolve()
    }
    video.addEventListener(event, onEvent)
    video.addEventListener('error', onError)
  })
}

export async function drawThumbnail(source: string): Promise<Blob> {
  const video = document.createElement('video')
  video.muted = true
  video.playsInline = true
  video.preload = 'auto'
  try {
    const loaded = waitFor(video, 'loadeddata')
    video.src = source
    await loaded
    // A frame a little into the video says more than a black first frame.
    const duration = Number.isFinite(video.duration) ? video.duration : 0
    const target = Math.min(1, duration * 0.25)
    if (target > 0.05) {
      const seeked = waitFor(video, 'seeked')
      video.currentTime = target
      await seeked
    }
    const width = video.videoWidth || 320
    const height = video.videoHeight || 240
    const scale = Math.min(1, THUMBNAIL_MAX_EDGE / Math.max(width, height))
    const canvas = document.createElement('canvas')
    canvas.width = Math.max(1, Math.round(width * scale))
    canvas.height = Math.max(1, Math.round(height * scale))
    const context = canvas.getContext('2d')
    if (!context) throw new Error('浏览器不支持画布')
    context.drawImage(video, 0, 0, canvas.width, canvas.height)
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.82))
    if (!blob) throw new Error('封面编码失败')
    return blob
  } finally {
    video.removeAttribute('src')
    video.load()
  }
}

async function makeOne(asset: VideoAsset): Promise<void> {
  const blob = await drawThumbnail(videosApi.fileUrl(asset))
  await videosApi.uploadThumbnail(asset.id, blob)
  listeners.forEach((listener) => listener(asset.id))
}

async function turn(): Promise<boolean> {
  const pending = await videosApi.pendingThumbnails(4)
  let made = false
  for (const asset of pending ?? []) {
    if (failedThisSession.has(asset.id)) continue
    try {
      await makeOne(asset)
      made = true
    } catch (error) {
      // Tried again after the page is reloaded; the rest of the list goes on.
      failedThisSession.add(asset.id)
      console.warn('[Korvel] 视频封面生成失败', asset.id, error)
    }
  }
  return made
}

export function startThumbnailMaker(): void {
  if (running || !isHostPage()) return
  running = true
  const loop = async () => {
    for (;;) {
      let madeAny = false
      try {
        madeAny = await turn()
      } catch {
        // console unreachable or not yet allowed: try again later
      }
      if (madeAny) continue
      await new Promise<void>((resolve) => {
        const timer = window.setTimeout(done, IDLE_WAIT_MS)
        function done() {
          window.clearTimeout(timer)
          wake = null
          resolve()
        }
        wake = done
      })
    }
  }
  void loop()
}
