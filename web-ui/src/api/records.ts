// Record shapes of the console's answers, as far as the page reads them.

export interface ProductImage {
  id: string
  product_id: string
  original_name: string
  content_type: string
  sha256: string
  sort_order: number
  role: 'main' | 'secondary' | string
  created_at: string
}

export interface Product {
  id: string
  name: string
  features: string
  tiktok_product_id: string
  auto_quality_enabled: number | boolean
  default_publication_shop_id: string
  main_image_id: string | null
  created_at: string
  updated_at: string
  images: ProductImage[]
  image_count?: number
}

export interface ReadinessReport {
  product_id: string
  product_name: string
  enabled: boolean
  shop_id: string
  shop_name: string
  shop_options: Array<{ shop_id: string; shop_name: string; country_count: number }>
  ready: Array<{ country_code: string; country: string; account_count: number }>
  blocked: Array<{ country_code: string; country: string; reason: string }>
  uncovered: Array<{ country_code: string; country: string; shop_names: string[] }>
  issues: string[]
}

export interface CreativeCard {
  id: string
  name: string
  creative_brief: string
  created_at: string
  updated_at: string
}

export interface SystemCreativeCard {
  index: number
  name: string
  brief: string
}

export interface SessionLock {
  purpose: string
  acquired_at: string
  heartbeat_at: string
  expires_at: string
  can_release_interactive: boolean
}

export interface Profile {
  id: string
  name: string
  local_path: string
  resolved_local_path: string
  enabled: number | boolean
  status: string
  daily_capacity: number
  cooldown_seconds: number
  priority: number
  daily_used: number
  last_submitted_at: string | null
  last_error: string | null
  login_state: string
  watermark_extension_installed: boolean
  watermark_extension_ready: boolean
  watermark_extension_approved: boolean
  watermark_extension_version: string
  watermark_extension_message: string
  session_lock: SessionLock | null
  // The last login window's own account of itself, absent before the first one.
  login_window: { state: 'open' | 'closed' | 'failed'; message: string } | null
  updated_at: string
}

export interface VideoAsset {
  id: string
  product_id: string
  product_name: string
  generation_job_id: string | null
  country: string
  language: string
  status: string
  created_at: string
  published_at: string | null
  source_type: string
  original_filename: string | null
  thumbnail_status: string
  auto_queue_state: string | null
  auto_queue_message: string | null
  file_available: boolean
  file_version: string
  thumbnail_available: boolean
  thumbnail_version: string
}

export interface VideoPage {
  items: VideoAsset[]
  page: number
  page_size: number
  total: number
  total_pages: number
  status_counts: Record<string, number>
  status: string
}

export interface Health {
  status: string
  mode: string
  version: string
  lan_access_enabled: boolean
  auth_required: boolean
  lan_addresses: string[]
}

export type Settings = Record<string, unknown>

export interface Market {
  code: string
  country: string
  default_language: string
}
