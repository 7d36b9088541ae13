// The member account in the vendor cloud, its partner and wallet views, news, help, feedback and
// the update check. The cloud decides what the answers hold beyond the session summary; pages
// read them as they come.
import type { CloudAnswer } from '../cloudAnswers'
import { http, request } from './client'
import { PATHS } from './paths'

export interface SessionSummary {
  logged_in: boolean
  user_id?: string
  email?: string
  phone?: string
  role?: string
}

export type { CloudAnswer }

export interface UpdateCheck {
  available: boolean
  current: string
  latest?: string
  version?: string
  changelog?: string
  channelConfigured?: boolean
}

export const accountApi = {
  session: () => http.get<SessionSummary>(PATHS.accountSession),
  login: (email: string, password: string) => http.post<SessionSummary>(PATHS.accountLogin, { email, password }, { email: '邮箱', password: '密码' }),
  logout: () => http.post<SessionSummary>(PATHS.accountLogout),
  register: (body: { email: string; password: string; nickname: string; inviteCode: string; acceptedUserAgreement: boolean }) =>
    http.post<CloudAnswer>(PATHS.accountRegister, body, { email: '邮箱', password: '密码', nickname: '昵称', inviteCode: '邀请码' }),
  sendPhoneCode: (phone: string) => http.post<CloudAnswer>(PATHS.accountPhoneCode, { phone, purpose: 'login' }, { phone: '手机号' }),
  phoneLogin: (body: { phone: string; code: string; inviteCode: string; acceptedUserAgreement: boolean }) =>
    http.post<SessionSummary>(PATHS.accountPhoneLogin, body, { phone: '手机号', code: '验证码', inviteCode: '邀请码' }),
  verifyEmail: (email: string, code: string) => http.post<SessionSummary>(PATHS.accountVerifyCode, { email, code }, { email: '邮箱', code: '验证码' }),
  resendVerify: (email: string) => http.post<CloudAnswer>(PATHS.accountResendVerify, { email }, { email: '邮箱' }),
  forgotPassword: (email: string) => http.post<CloudAnswer>(PATHS.accountForgotPassword, { email }, { email: '邮箱' }),
  bindReferral: (referralCode: string) => http.post<CloudAnswer>(PATHS.accountReferralBind, { referralCode }, { referralCode: '推荐码' }),
  applyPartner: (body: { contactName: string; contactInfo: string; channelType: string; applicationNote: string }) =>
    http.post<CloudAnswer>(PATHS.accountPartnerApply, body, { contactName: '联系人', contactInfo: '联系方式', channelType: '推广渠道', applicationNote: '申请说明' }),
  applyPayout: (body: { currency: string; payoutMethod: string; payeeInfo: string; requestNote: string }) =>
    http.post<CloudAnswer>(PATHS.accountPartnerPayouts, body, { currency: '币种', payoutMethod: '提现方式', payeeInfo: '收款信息', requestNote: '备注' }),
  me: () => http.get<CloudAnswer>(PATHS.accountMe),
  invite: () => http.get<CloudAnswer>(PATHS.accountInvite),
  partnerSummary: () => http.get<CloudAnswer>(PATHS.accountPartnerSummary),
  partnerCommissions: () => http.get<CloudAnswer>(PATHS.accountPartnerCommissions),
  partnerContentAccess: () => http.get<CloudAnswer>(PATHS.accountPartnerContentAccess),
  partnerPayouts: () => http.get<CloudAnswer>(PATHS.accountPartnerPayouts),
  partnerPayoutsAvailable: () => http.get<CloudAnswer>(PATHS.accountPartnerPayoutsAvailable),
  // The cloud's current credit-charged features and their prices; nothing of it is kept here.
  creditCapabilities: () => http.get<CloudAnswer>(PATHS.accountCreditCapabilities),
  inviteRecords: (page: number, pageSize: number) => http.get<CloudAnswer>(PATHS.accountInviteRecords(page, pageSize)),
  wallet: () => http.get<CloudAnswer>(PATHS.accountWallet),
  walletLedger: (page: number, pageSize: number, direction: string) => http.get<CloudAnswer>(PATHS.accountWalletLedger(page, pageSize, direction)),
  news: () => http.get<CloudAnswer>(PATHS.news),
  help: () => http.get<CloudAnswer>(PATHS.help),
  // The picture goes as the raw body with its type; the answer describes the stored attachment.
  feedbackAttachment: (file: File) =>
    request<CloudAnswer>('POST', PATHS.feedbackAttachment, file, undefined, {
      'Content-Type': file.type || 'application/octet-stream',
      'X-Upload-File-Name': encodeURIComponent(file.name),
    }),
  feedback: (body: { tag: string; title: string; content: string; attachments?: CloudAnswer[] }) => http.post<CloudAnswer>(PATHS.feedback, body),
  updateCheck: () => http.get<UpdateCheck>(PATHS.updateCheck),
  changelog: () => http.get<CloudAnswer>(PATHS.updateChangelog),
  install: () => http.post<CloudAnswer>(PATHS.updateInstall),
}
