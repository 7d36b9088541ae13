// The console's settings record.
import { http } from './client'
import { PATHS } from './paths'
import type { Settings } from './records'

// The update replaces every public key (a key left out falls back to its default); write-only
// secrets are sent only when the operator typed one.
export type SettingsUpdate = Settings & {
  lan_access_password?: string
  deepseek_api_key?: string
  doubao_api_key?: string
}

export const settingsApi = {
  get: () => http.get<Settings>(PATHS.settings),
  update: (body: SettingsUpdate) => http.put<Settings>(PATHS.settings, body),
}
