// Publication: seller-centre profiles with their shops and mappings, publication tasks with
// their actions, batches, paused accounts, the scheduler and the publication summary.
import { http } from './client'
import type { FieldLabels } from './messages'
import { PATHS } from './paths'
import type {
  BatchPlan, BatchProductOption, EnterpriseProfile, EnterpriseShop, ListingMapping, PausedAccount, PublicationBatch,
  PublicationSummary, PublicationTask, PublicationTaskEvent, PublishAccountMapping, SchedulerStatus,
} from './records'

const LABELS: FieldLabels = {
  name: '名称',
  publish_url: '发布页地址',
  market_type: '市场类型',
  shop_id: '店铺',
  country_code: '国家',
  account_name: '账号名称',
  account_key: '账号标识',
  tiktok_product_id: 'TikTok 商品 ID',
  scheduled_date: '计划日期',
  scheduled_time: '计划时间',
  publish_mode: '发布方式',
  title: '标题',
  hashtags: '话题标签',
  notes: '备注',
  product_reference: 'TikTok 商品 ID',
  product_ids: '商品',
  start_date: '开始日期',
  reason: '取消原因',
  external_url: '视频链接',
  external_video_id: 'TikTok 视频 ID',
}

export interface ShopBody {
  enterprise_profile_id: string
  name: string
  publish_url: string
  automation_key: string
  market_type: string
}

export interface AccountBody {
  country_code: string
  account_name: string
  account_key: string
  status: string
}

export interface ListingBody {
  shop_id: string
  country_code: string
  tiktok_product_id: string
}

export interface TaskCreateBody {
  shop_id: string
  country_code: string
  scheduled_date: string
  scheduled_time: string
  publish_mode: string
  title: string
  hashtags: string
  product_reference: string
  notes: string
  account_selection: string
}

export interface TaskUpdateBody {
  scheduled_date: string
  scheduled_time: string
  publish_mode: string
  title: string
  hashtags: string
  notes: string
}

export interface TaskConfirmBody {
  external_url: string
  external_video_id: string
}

export interface BatchBody {
  shop_id: string
  product_ids: string[]
  asset_scope: string
  start_date: string
  publish_mode: string
  account_policy: string
  slot_priority: string
  title: string
  hashtags: string
  notes: string
}

export interface ProfileWindowAnswer {
  profile: EnterpriseProfile
  login_window_started?: boolean
}

export interface RunAnswer {
  task: PublicationTask
  browser_started: boolean
  reattached?: boolean
}

export type TaskAction = 'reset' | 'direct-publish' | 'confirm-not-published' | 'recover' | 'revoke'

export type ShopChoice = EnterpriseShop & { profile_name: string }

export const sellerApi = {
  profiles: () => http.get<EnterpriseProfile[]>(PATHS.enterpriseProfiles),
  // Every shop of every profile, for the forms that choose one.
  shops: async (): Promise<ShopChoice[]> =>
    (await http.get<EnterpriseProfile[]>(PATHS.enterpriseProfiles)).flatMap((profile) =>
      (profile.shops ?? []).map((shop) => ({ ...shop, profile_name: profile.name })),
    ),
  createProfile: (name: string) => http.post<ProfileWindowAnswer>(PATHS.enterpriseProfiles, { name }, LABELS),
  renameProfile: (id: string, name: string) => http.put<EnterpriseProfile>(PATHS.enterpriseProfile(id), { name }, LABELS),
  login: (id: string) => http.post<ProfileWindowAnswer>(PATHS.enterpriseProfileLogin(id)),
  confirmLogin: (id: string) => http.post<EnterpriseProfile>(PATHS.enterpriseProfileConfirmLogin(id)),
  removeProfile: (id: string) => http.del<void>(PATHS.enterpriseProfile(id)),
  createShop: (body: ShopBody) => http.post<EnterpriseShop>(PATHS.enterpriseShops(body.enterprise_profile_id), body, LABELS),
  updateShop: (profileId: string, shopId: string, body: Omit<ShopBody, 'enterprise_profile_id'>) =>
    http.put<EnterpriseShop>(PATHS.enterpriseShop(profileId, shopId), body, LABELS),
  removeShop: (profileId: string, shopId: string) => http.del<void>(PATHS.enterpriseShop(profileId, shopId)),
  accounts: (profileId: string, shopId: string) => http.get<PublishAccountMapping[]>(PATHS.publishAccounts(profileId, shopId)),
  saveAccount: (profileId: string, shopId: string, body: AccountBody) =>
    http.post<PublishAccountMapping>(PATHS.publishAccounts(profileId, shopId), body, LABELS),
  removeAccount: (profileId: string, shopId: string, mappingId: string) =>
    http.del<void>(PATHS.publishAccount(profileId, shopId, mappingId)),
  listings: (productId: string) => http.get<ListingMapping[]>(PATHS.listingMappings(productId)),
  saveListing: (productId: string, body: ListingBody) => http.post<ListingMapping>(PATHS.listingMappings(productId), body, LABELS),
  removeListing: (productId: string, mappingId: string) => http.del<void>(PATHS.listingMapping(productId, mappingId)),
}

export const tasksApi = {
  list: (assetId = '', date = '') => http.get<PublicationTask[]>(PATHS.publicationTasks(assetId, date)),
  create: (assetId: string, body: TaskCreateBody) => http.post<PublicationTask>(PATHS.assetPublicationTasks(assetId), body, LABELS),
  update: (id: string, body: TaskUpdateBody) => http.put<PublicationTask>(PATHS.publicationTask(id), body, LABELS),
  events: (id: string) => http.get<PublicationTaskEvent[]>(PATHS.publicationTaskAction(id, 'events')),
  prepare: (id: string) => http.post<RunAnswer>(PATHS.publicationTaskAction(id, 'prepare')),
  checkQuality: (id: string) => http.post<RunAnswer>(PATHS.publicationTaskAction(id, 'check-quality')),
  confirm: (id: string, body: TaskConfirmBody) => http.post<PublicationTask>(PATHS.publicationTaskAction(id, 'confirm'), body, LABELS),
  cancel: (id: string, reason: string) => http.post<PublicationTask>(PATHS.publicationTaskAction(id, 'cancel'), { reason }, LABELS),
  act: (id: string, action: TaskAction) => http.post<PublicationTask>(PATHS.publicationTaskAction(id, action)),
  remove: (id: string) => http.del<void>(PATHS.publicationTask(id)),
}

// A start date left empty is left out: the console then plans from its own today.
function batchBody(body: BatchBody) {
  const { start_date, ...rest } = body
  return start_date ? body : rest
}

export const batchesApi = {
  options: (scope: string) => http.get<BatchProductOption[]>(PATHS.publicationBatchOptions(scope)),
  preview: (body: BatchBody) => http.post<BatchPlan>(PATHS.publicationBatchPreview, batchBody(body), LABELS),
  create: (body: BatchBody) => http.post<Record<string, unknown>>(PATHS.publicationBatches, batchBody(body), LABELS),
  list: () => http.get<PublicationBatch[]>(PATHS.publicationBatches),
  resume: (id: string) => http.post<PublicationBatch>(PATHS.publicationBatchResume(id)),
  paused: (shopId: string) => http.get<PausedAccount[]>(PATHS.pausedAccounts(shopId)),
  resumeAccount: (account: PausedAccount) =>
    http.post<unknown>(PATHS.resumeAccount, {
      shop_id: account.shop_id,
      country_code: account.country_code,
      account_key: account.account_key,
      account_name: account.account_name,
    }),
}

export const schedulerApi = {
  status: () => http.get<SchedulerStatus>(PATHS.publicationScheduler),
  pause: () => http.post<SchedulerStatus>(PATHS.publicationSchedulerPause),
  resume: () => http.post<SchedulerStatus>(PATHS.publicationSchedulerResume),
  summary: (days = 14) => http.get<PublicationSummary>(PATHS.publicationSummary(days)),
}
