// Doubao profiles and the browser windows the console opens for them.
import { http } from './client'
import type { FieldLabels } from './messages'
import { PATHS } from './paths'
import type { Profile } from './records'

export interface ProfileLimits {
  daily_capacity: number
  cooldown_seconds: number
  priority: number
}

export interface ProfileWizardBody extends ProfileLimits {
  name: string
}

export interface ProfileCreateBody extends ProfileLimits {
  name: string
  local_path: string
}

export type ProfileUpdateBody = ProfileWizardBody

export interface WindowAnswer {
  profile: Profile
  login_window_started?: boolean
  browser_started?: boolean
  store_opened?: boolean
  extension_url?: string
}

export type WindowKind = 'login' | 'browse' | 'extension'

const WINDOW_PATHS: Record<WindowKind, (id: string) => string> = {
  login: PATHS.profileLogin,
  browse: PATHS.profileOpenDoubao,
  extension: PATHS.profileExtensionInstall,
}

const PROFILE_LABELS: FieldLabels = { name: 'Profile 名称', local_path: '目录路径' }

export const profilesApi = {
  list: () => http.get<Profile[]>(PATHS.profiles),
  create: (body: ProfileCreateBody) => http.post<Profile>(PATHS.profiles, body, PROFILE_LABELS),
  wizard: (body: ProfileWizardBody) => http.post<WindowAnswer>(PATHS.profileWizard, body, PROFILE_LABELS),
  update: (id: string, body: ProfileUpdateBody) => http.put<Profile>(PATHS.profile(id), body, PROFILE_LABELS),
  setEnabled: (id: string, enabled: boolean) => http.put<Profile>(PATHS.profileEnabled(id), { enabled }),
  remove: (id: string) => http.del<{ deleted_id: string }>(PATHS.profile(id)),
  sync: () => http.post<Profile[]>(PATHS.profileSync),
  openWindow: (id: string, kind: WindowKind) => http.post<WindowAnswer>(WINDOW_PATHS[kind](id)),
  confirmLogin: (id: string) => http.post<Profile>(PATHS.profileConfirmLogin(id)),
  confirmExtension: (id: string) => http.post<Profile>(PATHS.profileConfirmExtension(id)),
}
