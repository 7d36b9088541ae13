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

// ---- publication ----

export interface EnterpriseShop {
  id: string
  enterprise_profile_id: string
  name: string
  publish_url: string
  automation_key: string
  market_type: 'western' | 'apac' | string
  enabled: number | boolean
}

export interface EnterpriseProfile {
  id: string
  name: string
  local_path: string
  enabled: number | boolean
  status: string
  last_error: string | null
  last_verified_at: string | null
  session_lock: SessionLock | null
  login_window: { state: 'open' | 'closed' | 'failed'; message: string } | null
  shops: EnterpriseShop[]
  updated_at: string
}

export interface PublishAccountMapping {
  id: string
  shop_id: string
  country_code: string
  account_name: string
  account_key: string
  status: 'enabled' | 'disabled' | string
  updated_at: string
}

export interface ListingMapping {
  id: string
  product_id: string
  shop_id: string
  country_code: string
  tiktok_product_id: string
  status: string
  updated_at: string
}

export interface PublicationTask {
  id: string
  video_asset_id: string
  status: string
  quality_status: string
  quality_failure_reason: string
  publication_workflow: string
  publish_mode: string
  scheduled_date: string
  scheduled_time: string
  title: string
  hashtags: string
  notes: string
  product_reference: string
  tiktok_publish_account_key: string
  tiktok_publish_account_name: string
  external_url: string
  external_video_id: string
  progress_message: string
  last_error: string
  final_submission_at: string | null
  confirmed_at: string | null
  cancel_reason: string
  country_code: string
  country: string
  product_name: string
  shop_name: string
  enterprise_profile_name: string
  created_at: string
  updated_at: string
}

export interface PublicationTaskEvent {
  id: string
  event_type: string
  message: string
  evidence_path: string
  created_at: string
}

export interface SchedulerStatus {
  status: string
  due_count: number
  blocked_due_count: number
  blocked_due_reasons: Array<{ reason: string; count: number }>
  serial_waiting_due_count: number
  active_count: number
  next_task_id: string
  next_scheduled_at: string
  manual_pause_requested: boolean
  heartbeat_at: string
  heartbeat_is_fresh: boolean
  runtime_active: boolean
  last_error: string
  message: string
  updated_at: string
}

export interface SummaryMarket {
  market_id: string
  market_name: string
  country: string
  count: number
}

export interface PublicationSummary {
  today: string
  history: Array<{
    date: string
    total_count: number
    store_count: number
    market_count: number
    stores: Array<{ main_store_id: string; main_store_name: string; total_count: number; markets: SummaryMarket[] }>
  }>
}

export interface BatchProductOption {
  id: string
  name: string
  generated_count: number
}

export interface BatchPlanItem {
  asset_id: string
  product_name: string
  country_code: string
  country: string
  market_slot: string
  market_date: string
  market_time: string
  market_timezone: string
  scheduled_date: string
  scheduled_time: string
  account_selection: string
}

export interface BatchCountrySummary {
  country_code: string
  country: string
  generated_count: number
  eligible_count: number
  planned_count: number
  excluded_count: number
  exclusion_reasons: Array<{ reason: string; count: number }>
  quota_by_execution_date: Array<{ scheduled_date: string; used: number; available: number; planned: number; remaining: number }>
}

export interface BatchPlan {
  shop_id: string
  asset_scope: string
  planned_count: number
  excluded: Array<{ asset_id: string; reason: string }>
  items: BatchPlanItem[]
  country_summaries: BatchCountrySummary[]
}

export interface PublicationBatch {
  id: string
  shop_id: string
  shop_name: string
  status: string
  asset_scope: string
  publish_mode: string
  account_policy: string
  start_date: string
  pause_reason?: string
  task_count: number
  published_count: number
  problem_count: number
  created_at: string
}

export interface PausedAccount {
  shop_id: string
  country_code: string
  account_key: string
  account_name: string
  consecutive_failures: number
  paused_at: string
  pause_reason: string
}

// ---- generation ----

export interface LanguageTask {
  id: string
  task_group_id: string
  country: string
  language: string
  output_count: number
  prompt_mode: 'global' | 'custom' | string
  custom_prompt: string
  created_at: string
}

export interface PublicationReference {
  enabled?: boolean
  shop_id?: string
  western_workflow?: 'western_direct' | 'western_quality' | string
}

export interface GenerationJob {
  id: string
  sequence_number: number
  requested_video_count: number
  actual_video_count: number | null
  status: string
  run_priority: number
  attempt_count: number
  creative_brief: string
  final_prompt: string
  reference_image_ids: string
  submitted_at: string | null
  doubao_chat_url: string | null
  script_status: string
  script_error: string
  script_generated_at: string | null
  country: string
  language: string
  profile_name: string | null
  effective_prompt: string
  video_asset_ids: string[]
  video_asset_id: string | null
  video_file_available: boolean
  video_file_version: string
  video_thumbnail_available: boolean
  video_thumbnail_version: string
}

// The summary form (lists, today's summaries) carries no `jobs`; the full group does.
export interface TaskGroup {
  id: string
  product_id: string
  scheduled_date: string
  total_count: number
  videos_per_request: number
  global_prompt: string
  duration_seconds: number
  aspect_ratio: string
  style: string
  creative_source_type: 'auto' | 'system' | 'saved' | string
  creative_source_name: string
  creative_seed: string
  script_generation_requested: number | boolean
  script_generation_status: string
  script_generation_error: string
  status: string
  // JSON text of the frozen product: name, features, main_image_id, images.
  product_snapshot: string
  publication_reference: PublicationReference
  created_at: string
  updated_at: string
  language_tasks: LanguageTask[]
  job_counts: Record<string, number>
  script_counts: Record<string, number>
  jobs?: GenerationJob[]
  scripts_regenerated?: boolean
}

export interface TaskGroupPage {
  items: TaskGroup[]
  page: number
  page_size: number
  total: number
  total_pages: number
}

export interface ProfileReadiness {
  available_profiles: number
  [key: string]: unknown
}

// The answer of queue and run-now.
export interface QueueAnswer {
  task_group: TaskGroup
  worker_started: boolean
  profile_readiness: ProfileReadiness
}

export interface JobPrompt {
  job_id: string
  prompt: string
}

export interface JobScript {
  job_id: string
  status: string
  content: string
  error: string
  generated_at: string | null
  effective_prompt: string
}

export interface WorkerRow {
  status: string
  message: string
  started_at?: string | null
  heartbeat_at?: string | null
  updated_at?: string | null
  worker_pid?: number | null
  worker_revision?: string | null
  restart_requested_revision?: string | null
  manual_pause_requested: boolean
  active_profile_name?: string | null
  active_sequence_number?: number | null
  active_country?: string | null
  active_language?: string | null
  next_task_execution_at?: string | null
  [key: string]: unknown
}

export interface ScriptRunnerRow {
  status: string
  message: string
  active_batch_id?: string | null
  last_claimed_at?: string | null
  heartbeat_at?: string | null
  last_error?: string | null
  started_at?: string | null
  updated_at?: string | null
}

export interface WorkerSlot {
  slot_number: number
  status: string
  message: string
  started_at: string | null
  heartbeat_at: string | null
  updated_at: string | null
  profile_name: string | null
  sequence_number: number | null
  country: string | null
  language: string | null
  reserved_count: number
  daily_used: number
  daily_capacity: number
}

export interface ExecutionEvent {
  id: string
  generation_job_id: string
  event_type: string
  message: string
  evidence_path: string
  created_at: string
  profile_name: string | null
  sequence_number: number | null
  country: string | null
  language: string | null
  product_name: string | null
}

export interface ExecutionPublicationEvent {
  id: string
  publication_task_id: string
  event_type: string
  message: string
  evidence_path: string
  created_at: string
  task_status: string
  product_name: string | null
  enterprise_profile_name: string | null
  shop_name: string | null
  country: string | null
}

export interface ExecutionCenter {
  worker: WorkerRow
  script_runner: ScriptRunnerRow
  slots: WorkerSlot[]
  job_counts: Record<'queued' | 'running' | 'completed' | 'download_pending' | 'filled' | 'failed' | 'draft', number>
  quota_exhausted_count: number
  retry_count: number
  profile_readiness: ProfileReadiness
  events: ExecutionEvent[]
  publication: { task_counts: Record<string, number>; events: ExecutionPublicationEvent[] }
}

// A child's status file as the console answers it (download test or recovery download).
export interface StatusFile {
  status: string
  message: string
  updated_at?: string
  evidence_path?: string
  output_paths?: string[]
  [key: string]: unknown
}

export type DownloadTestStatus = StatusFile & { test_id: string }
export type RecoveryStatus = StatusFile & { job_id: string; process_alive?: boolean }

export interface ScriptGeneratorTest {
  model: string
  product_name: string
  script: string
}
