// The video library: pages of assets, their files and thumbnails, imports and the status actions.
import { http, upload, type UploadOptions } from './client'
import { PATHS } from './paths'
import type { VideoAsset, VideoPage } from './records'

export interface VideoPageQuery {
  page: number
  page_size: number
  status: string
}

export interface VideoImportFields {
  product_id: string
  country: string
  language: string
}

export const videosApi = {
  page: (query: VideoPageQuery) => http.get<VideoPage>(PATHS.videoPage(query.page, query.page_size, query.status)),
  // The manual mark stores no address or video id, so it sends none.
  markPublished: (id: string) => http.post<VideoAsset>(PATHS.videoAction(id, 'mark-published'), {}),
  reset: (id: string) => http.post<VideoAsset>(PATHS.videoAction(id, 'reset')),
  discard: (id: string) => http.post<VideoAsset>(PATHS.videoAction(id, 'discard')),
  openFolder: (id: string) => http.post<{ opened: boolean }>(PATHS.videoAction(id, 'open-folder')),
  replace(id: string, file: File, options?: UploadOptions) {
    const form = new FormData()
    form.append('video', file, file.name)
    return upload<VideoAsset>(PATHS.videoAction(id, 'replace'), form, options)
  },
  import(fields: VideoImportFields, file: File, options?: UploadOptions) {
    const form = new FormData()
    form.append('product_id', fields.product_id)
    form.append('country', fields.country)
    form.append('language', fields.language)
    form.append('video', file, file.name)
    return upload<VideoAsset>(PATHS.videoImport, form, { labels: { product_id: '商品', country: '国家', language: '语言', video: '视频文件' }, ...options })
  },
  pendingThumbnails: (limit: number) => http.get<VideoAsset[]>(PATHS.videoPendingThumbnails(limit)),
  uploadThumbnail(id: string, jpeg: Blob) {
    const form = new FormData()
    form.append('file', new File([jpeg], 'thumbnail.jpg', { type: 'image/jpeg' }))
    return upload<unknown>(PATHS.videoThumbnail(id), form)
  },
  thumbnailUrl: (asset: VideoAsset) => PATHS.videoThumbnailFile(asset.id, asset.thumbnail_version ?? ''),
  fileUrl: (asset: VideoAsset) => PATHS.videoFile(asset.id, asset.file_version ?? ''),
}
