// The product catalogue and its reference images.
import { http, upload, type UploadOptions } from './client'
import type { FieldLabels } from './messages'
import { PATHS } from './paths'
import type { Product, ProductImage, ReadinessReport } from './records'

export interface ProductBody {
  name: string
  features: string
  tiktok_product_id: string
  auto_quality_enabled: boolean
  default_publication_shop_id: string
}

const PRODUCT_LABELS: FieldLabels = { name: '商品名称' }

export type ImageRole = 'main' | 'secondary'

export interface StoredImage {
  id: string
  product_id: string
  sha256: string
  role: ImageRole
}

export const catalogueApi = {
  list: () => http.get<Product[]>(PATHS.products),
  get: (id: string) => http.get<Product>(PATHS.product(id)),
  create: (body: ProductBody) => http.post<Product>(PATHS.products, body, PRODUCT_LABELS),
  update: (id: string, body: ProductBody) => http.put<Product>(PATHS.product(id), body, PRODUCT_LABELS),
  remove: (id: string) => http.del<void>(PATHS.product(id)),
  readiness: (id: string, shopId: string) => http.get<ReadinessReport>(PATHS.productReadiness(id, shopId.trim())),
  uploadImage(productId: string, file: File, role: ImageRole, options?: UploadOptions) {
    const form = new FormData()
    form.append('role', role)
    form.append('image', file, file.name)
    return upload<StoredImage>(PATHS.productImages(productId), form, options)
  },
  // The whole order, main image first.
  reorderImages: (productId: string, imageIds: string[]) => http.put<Product>(PATHS.productImageOrder(productId), imageIds),
  removeImage: (imageId: string) => http.del<void>(PATHS.productImage(imageId)),
  // The hash in the address makes the browser fetch a changed file anew.
  imageUrl: (image: ProductImage) => PATHS.productImageFile(image.id, image.sha256 ?? ''),
}
