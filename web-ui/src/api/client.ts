// The transport under the area modules (catalogue.ts, profiles.ts, ...): the one door to the
// console's HTTP API. Every failure becomes an ApiError whose message is the operator-facing text
// the console sent: a `detail` string, each `msg` of a validation list, or the plain text of an
// internal error.

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message)
    this.name = 'ApiError'
  }
}

type FieldFailure = { loc?: unknown[]; msg?: unknown }

// Listeners told about 401 answers that ask for the LAN password.
const authListeners: Array<(message: string) => void> = []
export function onAuthRequired(listener: (message: string) => void): void {
  authListeners.push(listener)
}

function fieldName(loc: unknown[] | undefined): string {
  if (!Array.isArray(loc)) return ''
  const parts = loc.filter((part) => part !== 'body' && part !== 'query' && part !== 'path' && part !== 'form')
  return parts.map(String).join('.')
}

// The text of an error answer, whatever shape it has.
export function errorText(status: number, body: string, contentType: string): string {
  if (contentType.includes('json') || body.trimStart().startsWith('{')) {
    try {
      const parsed = JSON.parse(body) as { detail?: unknown }
      const detail = parsed?.detail
      if (typeof detail === 'string' && detail.trim() !== '') return detail
      if (Array.isArray(detail) && detail.length > 0) {
        return detail
          .map((entry: FieldFailure) => {
            const msg = typeof entry?.msg === 'string' ? entry.msg : JSON.stringify(entry)
            const field = fieldName(entry?.loc)
            return field ? `${msg}（${field}）` : msg
          })
          .join('；')
      }
    } catch {
      // not JSON after all: fall through to the text
    }
  }
  const text = body.trim()
  if (text !== '') return status >= 500 ? `服务器错误（${status}）：${text}` : text
  return `请求失败（HTTP ${status}）`
}

function raise(status: number, body: string, contentType: string): never {
  const message = errorText(status, body, contentType)
  if (status === 401) authListeners.forEach((listener) => listener(message))
  throw new ApiError(message, status)
}

export async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, headers: {}, credentials: 'same-origin' }
  if (body instanceof FormData) {
    init.body = body
  } else if (body !== undefined) {
    init.body = JSON.stringify(body)
    ;(init.headers as Record<string, string>)['Content-Type'] = 'application/json'
  }
  let response: Response
  try {
    response = await fetch(path, init)
  } catch {
    throw new ApiError('无法连接本机控制台服务；请确认 Korvel 仍在运行', 0)
  }
  const text = await response.text()
  const contentType = response.headers.get('Content-Type') ?? ''
  if (!response.ok) raise(response.status, text, contentType)
  if (text === '') return undefined as T
  if (contentType.includes('json')) return JSON.parse(text) as T
  // The console answers its page for API paths it does not know: this console is older than
  // the page.
  if (contentType.includes('text/html')) throw new ApiError(`本机控制台暂不支持该功能（${method} ${path.split('?')[0]}）`, 404)
  return text as unknown as T
}

export const http = {
  get: <T>(path: string) => request<T>('GET', path),
  post: <T>(path: string, body?: unknown) => request<T>('POST', path, body),
  put: <T>(path: string, body?: unknown) => request<T>('PUT', path, body),
  del: <T>(path: string) => request<T>('DELETE', path),
}

export interface UploadOptions {
  // 0..100 as the bytes go out (fetch reports no progress, so uploads use XMLHttpRequest).
  onProgress?: (percent: number) => void
  // Aborting stops sending; the promise then fails with UPLOAD_ABORTED.
  signal?: AbortSignal
}

export const UPLOAD_ABORTED = '上传已取消'

// Posts a multipart form.
export function upload<T>(path: string, form: FormData, options: UploadOptions = {}): Promise<T> {
  const { onProgress, signal } = options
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
    xhr.onerror = () => reject(new ApiError('上传失败：无法连接本机控制台服务', 0))
    xhr.onload = () => {
      const contentType = xhr.getResponseHeader('Content-Type') ?? ''
      if (xhr.status < 200 || xhr.status >= 300) {
        try {
          raise(xhr.status, xhr.responseText, contentType)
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
