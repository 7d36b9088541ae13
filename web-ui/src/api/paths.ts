// Every address of the console's HTTP API that the page uses, in one place. Ids are encoded
// here, so no caller builds a path by hand.
const enc = encodeURIComponent

export const PATHS = {
  health: '/api/health',
  lanLogin: '/api/lan-access/login',
  lanLogout: '/api/lan-access/logout',
  exit: '/api/application/exit',
  markets: '/api/markets',

  settings: '/api/settings',

  creativeCards: '/api/creative-cards',
  systemCreativeCards: '/api/system-creative-cards',
  creativeCard: (id: string) => `/api/creative-cards/${enc(id)}`,

  products: '/api/products',
  product: (id: string) => `/api/products/${enc(id)}`,
  productReadiness: (id: string, shopId: string) =>
    `/api/products/${enc(id)}/auto-quality${shopId ? `?shop_id=${enc(shopId)}` : ''}`,
  productImages: (id: string) => `/api/products/${enc(id)}/images`,
  productImageOrder: (id: string) => `/api/products/${enc(id)}/images/order`,
  productImage: (imageId: string) => `/api/product-images/${enc(imageId)}`,
  productImageFile: (imageId: string, version: string) => `/api/product-images/${enc(imageId)}?v=${enc(version)}`,

  profiles: '/api/profiles',
  profileSync: '/api/profiles/sync',
  profileWizard: '/api/profiles/wizard',
  profile: (id: string) => `/api/profiles/${enc(id)}`,
  profileEnabled: (id: string) => `/api/profiles/${enc(id)}/enabled`,
  profileLogin: (id: string) => `/api/profiles/${enc(id)}/login`,
  profileOpenDoubao: (id: string) => `/api/profiles/${enc(id)}/open-doubao`,
  profileExtensionInstall: (id: string) => `/api/profiles/${enc(id)}/doubao-extension/install`,
  profileConfirmLogin: (id: string) => `/api/profiles/${enc(id)}/confirm-login`,
  profileConfirmExtension: (id: string) => `/api/profiles/${enc(id)}/confirm-extension`,

  videoPage: (page: number, pageSize: number, status: string) =>
    `/api/video-assets/page?page=${page}&page_size=${pageSize}&status=${enc(status)}`,
  videoImport: '/api/video-assets/import',
  videoPendingThumbnails: (limit: number) => `/api/video-assets/pending-thumbnails?limit=${limit}`,
  videoAction: (id: string, action: 'mark-published' | 'reset' | 'discard' | 'open-folder' | 'replace') =>
    `/api/video-assets/${enc(id)}/${action}`,
  videoThumbnail: (id: string) => `/api/video-assets/${enc(id)}/thumbnail`,
  videoThumbnailFile: (id: string, version: string) => `/api/video-assets/${enc(id)}/thumbnail?v=${enc(version)}`,
  videoFile: (id: string, version: string) => `/api/video-assets/${enc(id)}/file?v=${enc(version)}`,
  enterpriseProfiles: '/api/enterprise-profiles',
  enterpriseProfile: (id: string) => `/api/enterprise-profiles/${enc(id)}`,
  enterpriseProfileLogin: (id: string) => `/api/enterprise-profiles/${enc(id)}/login`,
  enterpriseProfileConfirmLogin: (id: string) => `/api/enterprise-profiles/${enc(id)}/confirm-login`,
  enterpriseShops: (profileId: string) => `/api/enterprise-profiles/${enc(profileId)}/shops`,
  enterpriseShop: (profileId: string, shopId: string) => `/api/enterprise-profiles/${enc(profileId)}/shops/${enc(shopId)}`,
  publishAccounts: (profileId: string, shopId: string) =>
    `/api/enterprise-profiles/${enc(profileId)}/shops/${enc(shopId)}/publish-accounts`,
  publishAccount: (profileId: string, shopId: string, mappingId: string) =>
    `/api/enterprise-profiles/${enc(profileId)}/shops/${enc(shopId)}/publish-accounts/${enc(mappingId)}`,
  listingMappings: (productId: string) => `/api/products/${enc(productId)}/listing-mappings`,
  listingMapping: (productId: string, mappingId: string) => `/api/products/${enc(productId)}/listing-mappings/${enc(mappingId)}`,

  publicationSummary: (days: number) => `/api/publication-summary?days=${days}`,
  publicationScheduler: '/api/publication-scheduler',
  publicationSchedulerPause: '/api/publication-scheduler/pause',
  publicationSchedulerResume: '/api/publication-scheduler/resume',
  publicationTasks: (assetId: string, date: string) => {
    const query = [assetId ? `asset_id=${enc(assetId)}` : '', date ? `scheduled_date=${enc(date)}` : ''].filter(Boolean).join('&')
    return `/api/publication-tasks${query ? `?${query}` : ''}`
  },
  assetPublicationTasks: (assetId: string) => `/api/video-assets/${enc(assetId)}/publication-tasks`,
  publicationTask: (id: string) => `/api/publication-tasks/${enc(id)}`,
  publicationTaskAction: (id: string, action: string) => `/api/publication-tasks/${enc(id)}/${action}`,
  publicationBatches: '/api/publication-batches',
  publicationBatchPreview: '/api/publication-batches/preview',
  publicationBatchOptions: (scope: string) => `/api/publication-batches/product-options?asset_scope=${enc(scope)}`,
  publicationBatchResume: (id: string) => `/api/publication-batches/${enc(id)}/resume`,
  pausedAccounts: (shopId: string) => `/api/publication-accounts/paused?shop_id=${enc(shopId)}`,
  resumeAccount: '/api/publication-accounts/resume',

  taskGroups: (date: string) => `/api/task-groups${date ? `?scheduled_date=${enc(date)}` : ''}`,
  taskGroupCreate: '/api/task-groups',
  taskGroupPage: (page: number, pageSize: number) => `/api/task-groups/page?page=${page}&page_size=${pageSize}`,
  taskGroup: (id: string) => `/api/task-groups/${enc(id)}`,
  taskGroupAction: (id: string, action: 'schedule' | 'scripts' | 'queue' | 'dequeue' | 'restore-filled' | 'restore-failed') =>
    `/api/task-groups/${enc(id)}/${action}`,
  today: (date: string, summary: boolean) =>
    `/api/today?summary=${summary}${date ? `&scheduled_date=${enc(date)}` : ''}`,
  generationJobAction: (
    id: string,
    action: 'run-now' | 'reset-to-draft' | 'prompt' | 'creative-brief' | 'creative-card' | 'saved-creative-card' | 'script' | 'recovery-download' | 'recovery-download/stop',
  ) => `/api/generation-jobs/${enc(id)}/${action}`,
  generationSummary: (days: number) => `/api/generation-summary?days=${days}`,
  executionCenter: '/api/execution-center',
  executionCenterLive: '/api/execution-center/live',
  workerAction: (action: 'pause' | 'resume' | 'resume-schedule') => `/api/execution-center/worker/${action}`,
  downloadTests: '/api/doubao-download-tests',
  downloadTest: (id: string) => `/api/doubao-download-tests/${enc(id)}`,
  scriptGeneratorTest: '/api/settings/script-generator/test',

  backups: '/api/backups',
  backupCreate: (profiles: boolean, tasks: boolean) => `/api/backups?include_profiles=${profiles}&include_tasks=${tasks}`,
  backup: (name: string) => `/api/backups/${enc(name)}`,
  backupDownload: (name: string) => `/api/backups/${enc(name)}/download`,
  backupRestore: (name: string) => `/api/backups/${enc(name)}/restore`,
  backupRestoreUpload: '/api/backups/restore-upload',
  storageSummary: (generationDays: number, publicationDays: number) =>
    `/api/storage/summary?generation_evidence_retention_days=${generationDays}&publication_evidence_retention_days=${publicationDays}`,
  storageCleanup: '/api/storage/cleanup',
  dataLocation: '/api/data-location',
  dataLocationMigrate: '/api/data-location/migrate',

  accountSession: '/api/account/session',
  accountLogin: '/api/account/login',
  accountLogout: '/api/account/logout',
  accountRegister: '/api/account/register',
  accountPhoneCode: '/api/account/phone/send-code',
  accountPhoneLogin: '/api/account/phone/login',
  accountVerifyCode: '/api/account/verify-code',
  accountResendVerify: '/api/account/resend-verify',
  accountForgotPassword: '/api/account/forgot-password',
  accountReferralBind: '/api/account/referral-code/bind',
  accountPartnerApply: '/api/account/partner-apply',
  accountPartnerPayouts: '/api/account/partner-payouts',
  accountMe: '/api/account/me',
  accountInvite: '/api/account/invite',
  accountPartnerSummary: '/api/account/partner-summary',
  accountPartnerCommissions: '/api/account/partner-commissions',
  accountPartnerContentAccess: '/api/account/partner-content-access',
  accountPartnerPayoutsAvailable: '/api/account/partner-payouts/available',
  accountCreditCapabilities: '/api/account/credit-capabilities',
  accountInviteRecords: (page: number, pageSize: number) => `/api/account/invite-records?page=${page}&pageSize=${pageSize}`,
  accountWallet: '/api/account/wallet',
  accountWalletLedger: (page: number, pageSize: number, direction: string) =>
    `/api/account/wallet/ledger?page=${page}&pageSize=${pageSize}${direction ? `&direction=${enc(direction)}` : ''}`,
  news: '/api/news',
  help: '/api/help',
  feedback: '/api/feedback',
  feedbackAttachment: '/api/feedback/attachment',
  updateCheck: '/api/update/check',
  updateChangelog: '/api/update/changelog',
  updateInstall: '/api/update/install',
} as const
