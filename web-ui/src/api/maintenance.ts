// Backups, the data location and the storage clean-up.
import { http, upload, type UploadOptions } from './client'
import { PATHS } from './paths'

export interface BackupRecord {
  name: string
  created_at: string
  size: number
  includes_profiles: boolean
  includes_tasks: boolean
  label: string
}

export interface RestoreResult {
  message: string
  pre_restore_backup: BackupRecord
  includes_profiles: boolean
  includes_tasks: boolean
}

export interface FileCount {
  files: number
  bytes: number
}

export interface StorageSummary {
  generation_evidence_retention_days: number
  publication_evidence_retention_days: number
  active_operations: string[]
  cleanup_blocked: boolean
  downloads: FileCount
  evidence: FileCount
  videos: FileCount
  reclaimable: { bytes: number; categories: Record<string, FileCount> }
  protected: { message: string; unarchived_download_files: number }
}

export interface CleanupResult {
  message: string
  removed: Record<string, { bytes: number }>
  summary: StorageSummary
}

export interface DataLocation {
  root: string
  files: number
  bytes: number
  free_bytes: number
  migration_available: boolean
}

export interface MoveResult {
  message: string
  root: string
  files: number
  bytes: number
  source_cleanup_warning: string
}

export interface Retention {
  generation_evidence_retention_days: number
  publication_evidence_retention_days: number
}

const RETENTION_LABELS = { generation_evidence_retention_days: '生成证据保留天数', publication_evidence_retention_days: '发布证据保留天数' }

export const maintenanceApi = {
  backups: () => http.get<BackupRecord[]>(PATHS.backups),
  createBackup: (profiles: boolean, tasks: boolean) => http.post<BackupRecord>(PATHS.backupCreate(profiles, tasks)),
  deleteBackup: (name: string) => http.del<{ message: string }>(PATHS.backup(name)),
  restoreBackup: (name: string) => http.post<RestoreResult>(PATHS.backupRestore(name)),
  restoreUpload: (file: File, options: UploadOptions) => {
    const form = new FormData()
    form.append('backup', file, file.name)
    return upload<RestoreResult>(PATHS.backupRestoreUpload, form, options)
  },
  storage: (retention: Retention) =>
    http.get<StorageSummary>(PATHS.storageSummary(retention.generation_evidence_retention_days, retention.publication_evidence_retention_days)),
  cleanup: (retention: Retention) => http.post<CleanupResult>(PATHS.storageCleanup, retention, RETENTION_LABELS),
  dataLocation: () => http.get<DataLocation>(PATHS.dataLocation),
  moveDataRoot: (targetPath: string) => http.post<MoveResult>(PATHS.dataLocationMigrate, { target_path: targetPath }, { target_path: '新的数据目录' }),
}
