#include "store/db/schema.h"

namespace korv {

// Three tables are recognised as outdated by their stored creation text, so the pieces the set-up
// searches for must stay exactly as written here: the quoted 'cancelled' of the publication-task
// status list, the quoted 'discarded' of the video-asset status list (and never a unique job id
// column), and the four-column unique constraint of the publish-account mappings.
//
// The partial index on published video assets is not created here: it names
// `published_store_id`, which older files only get from the set-up, so the script would fail on
// them at every start. The set-up creates it after adding that column.
const std::string_view SCHEMA = R"SQL(
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS products (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    features TEXT NOT NULL DEFAULT '',
    tiktok_product_id TEXT NOT NULL DEFAULT '',
    auto_quality_enabled INTEGER NOT NULL DEFAULT 0,
    default_publication_shop_id TEXT,
    main_image_id TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS product_images (
    id TEXT PRIMARY KEY,
    product_id TEXT NOT NULL REFERENCES products(id) ON DELETE CASCADE,
    original_name TEXT NOT NULL,
    stored_path TEXT NOT NULL,
    content_type TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    role TEXT NOT NULL DEFAULT 'secondary',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_product_images_product_order
    ON product_images(product_id, sort_order);

CREATE TABLE IF NOT EXISTS profiles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    local_path TEXT NOT NULL UNIQUE,
    enabled INTEGER NOT NULL DEFAULT 1,
    status TEXT NOT NULL DEFAULT 'available',
    daily_capacity INTEGER NOT NULL DEFAULT 6,
    cooldown_seconds INTEGER NOT NULL DEFAULT 480,
    priority INTEGER NOT NULL DEFAULT 100,
    daily_usage_date TEXT NOT NULL DEFAULT '',
    daily_used INTEGER NOT NULL DEFAULT 0,
    last_submitted_at TEXT,
    blocked_date TEXT NOT NULL DEFAULT '',
    last_error TEXT NOT NULL DEFAULT '',
    page_entry_failure_count INTEGER NOT NULL DEFAULT 0,
    page_entry_failure_window_started_at TEXT,
    page_entry_last_failed_at TEXT,
    page_entry_retry_after TEXT,
    captcha_rest_until TEXT,
    captcha_rest_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_profiles_available_priority
    ON profiles(enabled, status, priority);

CREATE TABLE IF NOT EXISTS deleted_profile_directories (
    local_path TEXT PRIMARY KEY,
    deleted_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS stores (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    parent_store_id TEXT REFERENCES stores(id) ON DELETE CASCADE,
    country TEXT NOT NULL DEFAULT '',
    default_language TEXT NOT NULL DEFAULT '',
    market_type TEXT NOT NULL DEFAULT 'western',
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS product_listing_mappings (
    id TEXT PRIMARY KEY,
    product_id TEXT NOT NULL REFERENCES products(id) ON DELETE CASCADE,
    shop_id TEXT NOT NULL REFERENCES stores(id) ON DELETE CASCADE,
    country_code TEXT NOT NULL,
    tiktok_product_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'needs_review')),
    source TEXT NOT NULL DEFAULT 'manual',
    last_verified_at TEXT,
    last_failed_at TEXT,
    failure_reason TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(product_id, shop_id, country_code)
);
CREATE INDEX IF NOT EXISTS idx_product_listing_mappings_lookup
    ON product_listing_mappings(product_id, shop_id, country_code, status);

CREATE TABLE IF NOT EXISTS tiktok_publish_account_mappings (
    id TEXT PRIMARY KEY,
    shop_id TEXT NOT NULL REFERENCES stores(id) ON DELETE CASCADE,
    country_code TEXT NOT NULL,
    account_key TEXT NOT NULL DEFAULT '',
    account_name TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'enabled',
    disabled_reason TEXT NOT NULL DEFAULT '',
    disabled_at TEXT,
    source TEXT NOT NULL DEFAULT 'platform_success',
    last_verified_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(shop_id, country_code, account_key, account_name)
);
CREATE INDEX IF NOT EXISTS idx_tiktok_publish_account_mappings_lookup
    ON tiktok_publish_account_mappings(shop_id, country_code);

CREATE TABLE IF NOT EXISTS enterprise_profiles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    local_path TEXT NOT NULL UNIQUE,
    enabled INTEGER NOT NULL DEFAULT 1,
    status TEXT NOT NULL DEFAULT 'login_pending',
    last_error TEXT NOT NULL DEFAULT '',
    last_verified_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_enterprise_profiles_status
    ON enterprise_profiles(enabled, status, name);

CREATE TABLE IF NOT EXISTS task_groups (
    id TEXT PRIMARY KEY,
    product_id TEXT NOT NULL REFERENCES products(id),
    scheduled_date TEXT NOT NULL,
    total_count INTEGER NOT NULL CHECK (total_count > 0),
    videos_per_request INTEGER NOT NULL DEFAULT 1 CHECK (videos_per_request BETWEEN 1 AND 3),
    global_prompt TEXT NOT NULL DEFAULT '',
    duration_seconds INTEGER NOT NULL CHECK (duration_seconds IN (10, 15)),
    aspect_ratio TEXT NOT NULL DEFAULT '9:16',
    style TEXT NOT NULL DEFAULT '',
    creative_source_type TEXT NOT NULL DEFAULT 'auto',
    creative_source_name TEXT NOT NULL DEFAULT '',
    creative_seed TEXT NOT NULL DEFAULT '',
    script_generation_requested INTEGER NOT NULL DEFAULT 0,
    script_generation_status TEXT NOT NULL DEFAULT 'idle',
    script_generation_error TEXT NOT NULL DEFAULT '',
    script_generation_started_at TEXT,
    script_generation_completed_at TEXT,
    status TEXT NOT NULL DEFAULT 'draft',
    product_snapshot TEXT NOT NULL,
    publication_reference TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_task_groups_scheduled_status
    ON task_groups(scheduled_date, status);

CREATE TABLE IF NOT EXISTS language_tasks (
    id TEXT PRIMARY KEY,
    task_group_id TEXT NOT NULL REFERENCES task_groups(id) ON DELETE CASCADE,
    store_id TEXT REFERENCES stores(id),
    country TEXT NOT NULL,
    language TEXT NOT NULL,
    output_count INTEGER NOT NULL CHECK (output_count > 0),
    prompt_mode TEXT NOT NULL CHECK (prompt_mode IN ('global', 'custom')),
    custom_prompt TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'draft',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_language_tasks_group
    ON language_tasks(task_group_id);

CREATE TABLE IF NOT EXISTS generation_jobs (
    id TEXT PRIMARY KEY,
    task_group_id TEXT NOT NULL REFERENCES task_groups(id) ON DELETE CASCADE,
    language_task_id TEXT NOT NULL REFERENCES language_tasks(id) ON DELETE CASCADE,
    sequence_number INTEGER NOT NULL,
    requested_video_count INTEGER NOT NULL DEFAULT 1 CHECK (requested_video_count BETWEEN 1 AND 3),
    actual_video_count INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'draft',
    assigned_profile_id TEXT REFERENCES profiles(id),
    reserved_profile_id TEXT REFERENCES profiles(id),
    reserved_at TEXT,
    captcha_retry_preferred_profile_id TEXT REFERENCES profiles(id),
    run_priority INTEGER NOT NULL DEFAULT 100,
    creative_style TEXT NOT NULL DEFAULT '',
    scene_direction TEXT NOT NULL DEFAULT '',
    creative_brief TEXT NOT NULL DEFAULT '',
    final_prompt TEXT NOT NULL DEFAULT '',
    reference_image_ids TEXT NOT NULL DEFAULT '',
    script_status TEXT NOT NULL DEFAULT 'idle',
    script_content TEXT NOT NULL DEFAULT '',
    script_error TEXT NOT NULL DEFAULT '',
    script_generated_at TEXT,
    script_route TEXT NOT NULL DEFAULT '',
    script_request_token TEXT NOT NULL DEFAULT '',
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 2,
    next_attempt_at TEXT,
    last_error TEXT NOT NULL DEFAULT '',
    started_at TEXT,
    submitted_at TEXT,
    doubao_chat_url TEXT NOT NULL DEFAULT '',
    rotation_cycle TEXT NOT NULL DEFAULT '',
    quota_counted_at TEXT,
    completed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(language_task_id, sequence_number)
);

CREATE TABLE IF NOT EXISTS script_generation_runs (
    id TEXT PRIMARY KEY,
    task_group_id TEXT NOT NULL REFERENCES task_groups(id) ON DELETE CASCADE,
    status TEXT NOT NULL DEFAULT 'queued',
    total_jobs INTEGER NOT NULL DEFAULT 0,
    error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    started_at TEXT,
    completed_at TEXT,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_script_generation_runs_group_created
    ON script_generation_runs(task_group_id, created_at DESC);

CREATE TABLE IF NOT EXISTS script_generation_batches (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES script_generation_runs(id) ON DELETE CASCADE,
    language_task_id TEXT NOT NULL REFERENCES language_tasks(id) ON DELETE CASCADE,
    job_ids TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 2,
    lease_expires_at TEXT,
    retry_after_at TEXT,
    deadline_at TEXT,
    error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    started_at TEXT,
    completed_at TEXT,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_script_generation_batches_claim
    ON script_generation_batches(status, lease_expires_at, created_at);

CREATE TABLE IF NOT EXISTS script_runner_runtime (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    status TEXT NOT NULL DEFAULT 'stopped',
    active_batch_id TEXT REFERENCES script_generation_batches(id),
    message TEXT NOT NULL DEFAULT '',
    last_claimed_at TEXT,
    heartbeat_at TEXT,
    last_error TEXT NOT NULL DEFAULT '',
    lease_owner_id TEXT NOT NULL DEFAULT '',
    lease_expires_at TEXT,
    runner_pid INTEGER,
    started_at TEXT,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS publication_scheduler_runtime (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    manual_pause_requested INTEGER NOT NULL DEFAULT 0,
    message TEXT NOT NULL DEFAULT '',
    heartbeat_at TEXT,
    last_error TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS video_assets (
    id TEXT PRIMARY KEY,
    product_id TEXT NOT NULL REFERENCES products(id),
    generation_job_id TEXT REFERENCES generation_jobs(id),
    output_index INTEGER NOT NULL DEFAULT 1,
    stored_path TEXT NOT NULL,
    country TEXT NOT NULL,
    language TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'generated' CHECK (status IN ('generated', 'published', 'discarded')),
    published_store_id TEXT REFERENCES stores(id),
    created_at TEXT NOT NULL,
    published_at TEXT,
    source_type TEXT NOT NULL DEFAULT 'generated' CHECK (source_type IN ('generated', 'imported')),
    original_filename TEXT NOT NULL DEFAULT '',
    file_hash TEXT NOT NULL DEFAULT '',
    imported_at TEXT,
    thumbnail_status TEXT NOT NULL DEFAULT 'pending' CHECK (thumbnail_status IN ('pending', 'ready', 'failed')),
    thumbnail_path TEXT NOT NULL DEFAULT '',
    thumbnail_error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_video_assets_product_status
    ON video_assets(product_id, status, created_at);

CREATE TABLE IF NOT EXISTS video_archive_transactions (
    id TEXT PRIMARY KEY,
    generation_job_id TEXT NOT NULL REFERENCES generation_jobs(id) ON DELETE CASCADE,
    profile_id TEXT NOT NULL REFERENCES profiles(id),
    flow TEXT NOT NULL CHECK (flow IN ('worker', 'recovery')),
    state TEXT NOT NULL CHECK (state IN ('prepared', 'moving', 'moved', 'committed', 'failed')),
    owner_pid INTEGER NOT NULL DEFAULT 0,
    source_paths TEXT NOT NULL DEFAULT '[]',
    target_paths TEXT NOT NULL DEFAULT '[]',
    error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    committed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_video_archive_transactions_state
    ON video_archive_transactions(state, updated_at);
CREATE INDEX IF NOT EXISTS idx_video_archive_transactions_job
    ON video_archive_transactions(generation_job_id, created_at DESC);

CREATE TABLE IF NOT EXISTS publication_tasks (
    id TEXT PRIMARY KEY,
    video_asset_id TEXT NOT NULL REFERENCES video_assets(id) ON DELETE CASCADE,
    country_store_id TEXT NOT NULL REFERENCES stores(id),
    shop_id TEXT REFERENCES stores(id),
    enterprise_profile_id TEXT NOT NULL REFERENCES enterprise_profiles(id),
    country TEXT NOT NULL DEFAULT '',
    country_code TEXT NOT NULL DEFAULT '',
    publish_url TEXT NOT NULL DEFAULT '',
    publication_workflow TEXT NOT NULL DEFAULT '',
    publication_adapter_version TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'preparing', 'filling', 'ready_for_manual_publish', 'manually_confirmed', 'failed', 'attention', 'cancelled')),
    scheduled_date TEXT NOT NULL,
    scheduled_time TEXT NOT NULL DEFAULT '20:00',
    publish_mode TEXT NOT NULL DEFAULT 'manual' CHECK (publish_mode IN ('manual', 'scheduled_fill', 'scheduled_publish')),
    title TEXT NOT NULL DEFAULT '',
    hashtags TEXT NOT NULL DEFAULT '',
    product_reference TEXT NOT NULL DEFAULT '',
    tiktok_publish_account_key TEXT NOT NULL DEFAULT '',
    tiktok_publish_account_name TEXT NOT NULL DEFAULT '',
    notes TEXT NOT NULL DEFAULT '',
    external_url TEXT NOT NULL DEFAULT '',
    external_video_id TEXT NOT NULL DEFAULT '',
    last_error TEXT NOT NULL DEFAULT '',
    progress_message TEXT NOT NULL DEFAULT '',
    evidence_path TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    prepared_at TEXT,
    confirmed_at TEXT,
    final_submission_at TEXT,
    quality_submission_due_at TEXT,
    quality_submission_at TEXT,
    quality_last_polled_at TEXT,
    quality_next_poll_at TEXT,
    quality_status TEXT NOT NULL DEFAULT 'not_required',
    quality_failure_reason TEXT NOT NULL DEFAULT '',
    cancelled_at TEXT,
    cancel_reason TEXT NOT NULL DEFAULT '',
    attempt_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_publication_tasks_asset_created
    ON publication_tasks(video_asset_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_publication_tasks_profile_status
    ON publication_tasks(enterprise_profile_id, status, updated_at);

CREATE TABLE IF NOT EXISTS publication_batches (
    id TEXT PRIMARY KEY,
    shop_id TEXT NOT NULL REFERENCES stores(id),
    enterprise_profile_id TEXT NOT NULL REFERENCES enterprise_profiles(id),
    asset_scope TEXT NOT NULL CHECK (asset_scope IN ('today', 'all')),
    publish_mode TEXT NOT NULL CHECK (publish_mode IN ('manual', 'scheduled_publish')),
    account_policy TEXT NOT NULL CHECK (account_policy IN ('round_robin', 'capacity')),
    start_date TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'paused', 'completed', 'cancelled')),
    pause_reason TEXT NOT NULL DEFAULT '',
    next_allowed_at TEXT,
    consecutive_failures INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_publication_batches_status_next
    ON publication_batches(status, next_allowed_at);

CREATE TABLE IF NOT EXISTS publication_account_runtime (
    shop_id TEXT NOT NULL REFERENCES stores(id),
    country_code TEXT NOT NULL,
    account_key TEXT NOT NULL DEFAULT '',
    account_name TEXT NOT NULL DEFAULT '',
    consecutive_failures INTEGER NOT NULL DEFAULT 0,
    paused_at TEXT,
    pause_reason TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL,
    PRIMARY KEY (shop_id, country_code, account_key, account_name)
);

CREATE TABLE IF NOT EXISTS publication_task_events (
    id TEXT PRIMARY KEY,
    publication_task_id TEXT NOT NULL REFERENCES publication_tasks(id) ON DELETE CASCADE,
    event_type TEXT NOT NULL,
    message TEXT NOT NULL DEFAULT '',
    evidence_path TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_publication_task_events_task_created
    ON publication_task_events(publication_task_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_publication_task_events_created
    ON publication_task_events(created_at DESC);

CREATE TABLE IF NOT EXISTS execution_events (
    id TEXT PRIMARY KEY,
    generation_job_id TEXT NOT NULL REFERENCES generation_jobs(id) ON DELETE CASCADE,
    profile_id TEXT REFERENCES profiles(id),
    event_type TEXT NOT NULL,
    message TEXT NOT NULL DEFAULT '',
    evidence_path TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_execution_events_job_created
    ON execution_events(generation_job_id, created_at);
CREATE INDEX IF NOT EXISTS idx_execution_events_created
    ON execution_events(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_execution_events_type_created
    ON execution_events(event_type, created_at DESC);

CREATE TABLE IF NOT EXISTS worker_slots (
    slot_number INTEGER PRIMARY KEY,
    profile_id TEXT REFERENCES profiles(id),
    generation_job_id TEXT REFERENCES generation_jobs(id),
    status TEXT NOT NULL DEFAULT 'idle',
    message TEXT NOT NULL DEFAULT '',
    started_at TEXT,
    heartbeat_at TEXT,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_worker_slots_profile
    ON worker_slots(profile_id);

CREATE TABLE IF NOT EXISTS profile_session_locks (
    resource_kind TEXT NOT NULL CHECK (resource_kind IN ('doubao', 'enterprise')),
    resource_id TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    purpose TEXT NOT NULL DEFAULT '',
    acquired_at TEXT NOT NULL,
    heartbeat_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    PRIMARY KEY (resource_kind, resource_id)
);
CREATE INDEX IF NOT EXISTS idx_profile_session_locks_expires
    ON profile_session_locks(expires_at);

CREATE TABLE IF NOT EXISTS worker_runtime (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    status TEXT NOT NULL DEFAULT 'stopped',
    active_profile_id TEXT REFERENCES profiles(id),
    active_job_id TEXT REFERENCES generation_jobs(id),
    message TEXT NOT NULL DEFAULT '',
    started_at TEXT,
    heartbeat_at TEXT,
    lease_owner_id TEXT NOT NULL DEFAULT '',
    lease_expires_at TEXT,
    worker_pid INTEGER,
    worker_revision TEXT NOT NULL DEFAULT '',
    restart_requested_revision TEXT NOT NULL DEFAULT '',
    stop_requested_at TEXT,
    manual_pause_requested INTEGER NOT NULL DEFAULT 0,
    rotation_scheduled_date TEXT NOT NULL DEFAULT '',
    rotation_cycle_number INTEGER NOT NULL DEFAULT 1,
    rotation_current_profile_id TEXT REFERENCES profiles(id),
    rest_completed_date TEXT NOT NULL DEFAULT '',
    rest_completed_count INTEGER NOT NULL DEFAULT 0,
    rest_until TEXT,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS creative_cards (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    creative_style TEXT NOT NULL DEFAULT '',
    scene_direction TEXT NOT NULL DEFAULT '',
    creative_brief TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_creative_cards_updated
    ON creative_cards(updated_at DESC);

CREATE TABLE IF NOT EXISTS lan_access_sessions (
    session_hash TEXT PRIMARY KEY,
    created_at TEXT NOT NULL
);
)SQL";

}  // namespace korv
