// The transport under the area modules (catalogue.ts, profiles.ts, ...): the one door to the
// console's HTTP API. Every failure becomes an ApiError whose message is the operator-facing text
// the console sent: a `detail` string, each `msg` of a validation list, or the plain text of an
// internal error, in Chinese.
import { fieldFailureText, hasChinese, type FieldFailure, type FieldLabels } from './messages'

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message)
    this.name = 'ApiError'
  }
}

// Listeners told about 401 answers that ask for the LAN password.
const authListeners: Array<(message: string) => void> = []
export function onAuthRequired(listener: (message: string) => void): void {
  authListeners.push(listener)
}

// Listeners told whether the console answered the last request at all.
const reachListeners: Array<(reachable: boolean) => void> = []
export function onReachabilityChange(listener: (reachable: boolean) => void): void {
  reachListeners.push(listener)
}
function reached(reachable: boolean) {
  reachListeners.forEach((listener) => listener(reachable))
}

export const UNREACHABLE_MESSAGE = '无法连接本机控制台服务；请确认 Korvel 仍在运行'

// What the operator reads when the console's own words are not Chinese (framework or transport
// texts such as "Internal Server Error"): a Chinese sentence by status, never the English.
function statusText(status: number): string {
  if (status === 404) return `请求的内容不存在（HTTP 404）`
  if (status === 403) return `没有权限执行该操作（HTTP 403）`
  if (status === 413) return `上传的内容过大（HTTP 413）`
  if (status >= 500) return `本机控制台内部错误（HTTP ${status}），详情见控制台的输出`
  return `请求未完成（HTTP ${status}）`
}

// The text of an error answer, whatever shape it has; `labels` names the fields of the request.
export function errorText(status: number, body: string, contentType: string, labels: FieldLabels = {}): string {
  if (contentType.includes('json') || body.trimStart().startsWith('{')) {
    try {
      const parsed = JSON.parse(body) as { detail?: unknown }
      const detail = parsed?.detail
      if (typeof detail === 'string' && detail.trim() !== '') return hasChinese(detail) ? detail : statusText(status)
      if (Array.isArray(detail) && detail.length > 0) {
        return [...new Set(detail.map((entry: FieldFailure) => fieldFailureText(entry, labels)))].join('；')
      }
    } catch {
      // not JSON after all: fall through to the text
    }
  }
  const text = body.trim()
  if (text !== '' && hasChinese(text)) return status >= 500 ? `服务器错误（${status}）：${text}` : text
  return statusText(status)
}

// Routes whose 401 means the vendor cloud's member is not signed in, not the LAN password; a LAN
// session that ended is still seen by the shell's health poll.
const MEMBER_ROUTES = ['/api/account/', '/api/update/', '/api/feedback', '/api/news', '/api/help']

function raise(status: number, body: string, contentType: string, labels?: FieldLabels, path = ''): never {
  const message = errorText(status, body, contentType, labels)
  if (status === 401 && !MEMBER_ROUTES.some((prefix) => path.startsWith(prefix))) authListeners.forEach((listener) => listener(message))
  throw new ApiError(message, status)
}

export async function request<T>(method: string, path: string, body?: unknown, labels?: FieldLabels, headers: Record<string, string> = {}): Promise<T> {
  const init: RequestInit = { method, headers: { ...headers }, credentials: 'same-origin' }
  if (body instanceof FormData || body instanceof Blob) {
    init.body = body
  } else if (body !== undefined) {
    init.body = JSON.stringify(body)
    ;(init.headers as Record<string, string>)['Content-Type'] = 'application/json'
  }
  let response: Response
  try {
    response = await fetch(path, init)
  } catch {
    reached(false)
    throw new ApiError(UNREACHABLE_MESSAGE, 0)
  }
  reached(true)
  const text = await response.text()
  const contentType = response.headers.get('Content-Type') ?? ''
  if (!response.ok) raise(response.status, text, contentType, labels, path)
  if (text === '') return undefined as T
  if (contentType.includes('json')) return JSON.parse(text) as T
  // The console answers its page for API paths it does not know: this console is older than
  // the page.
  if (contentType.includes('text/html')) throw new ApiError(`本机控制台暂不支持该功能（${method} ${path.split('?')[0]}）`, 404)
  return text as unknown as T
}

export const http = {
  get: <T>(path: string) => request<T>('GET', path),
  post: <T>(path: string, body?: unknown, labels?: FieldLabels) => request<T>('POST', path, body, labels),
  put: <T>(path: string, body?: unknown, labels?: FieldLabels) => request<T>('PUT', path, body, labels),
  del: <T>(path: string) => request<T>('DELETE', path),
}

export interface UploadOptions {
  // 0..100 as the bytes go out (fetch reports no progress, so uploads use XMLHttpRequest).
  onProgress?: (percent: number) => void
  // Aborting stops sending; the promise then fails with UPLOAD_ABORTED.
  signal?: AbortSignal
  labels?: FieldLabels
}

export const UPLOAD_ABORTED = '上传已取消'

// Posts a multipart form.
export function upload<T>(path: string, form: FormData, options: UploadOptions = {}): Promise<T> {
  const { onProgress, signal, labels } = options
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    if (signal?.aborted) {
      reject(new ApiError(UPLOAD_ABORTED, 0))
      return
    }
    signal?.addEventListener('abort', () => xhr.abort(), { once: true })
    xhr.onabort = () => reject(new ApiError(UPLOAD_ABORTED, 0))
    xhr.open('POST', path)
    xhr.withCredentials = true
    xhr.upload.onprogress = (event) => {
      if (event.lengthComputable && onProgress) onProgress(Math.round((event.loaded / event.total) * 100))
    }
    xhr.onerror = () => {
      reached(false)
      reject(new ApiError('上传失败：无法连接本机控制台服务', 0))
    }
    xhr.onload = () => {
      const contentType = xhr.getResponseHeader('Content-Type') ?? ''
      if (xhr.status < 200 || xhr.status >= 300) {
        try {
          raise(xhr.status, xhr.responseText, contentType, labels, path)
        } catch (error) {
          reject(error)
        }
        return
      }
      if (contentType.includes('text/html')) {
        reject(new ApiError(`本机控制台暂不支持该功能（POST ${path.split('?')[0]}）`, 404))
        return
      }
      try {
        resolve((xhr.responseText && contentType.includes('json') ? JSON.parse(xhr.responseText) : undefined) as T)
      } catch (error) {
        reject(error)
      }
    }
    xhr.send(form)
  })
}

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  return String(error)
}
