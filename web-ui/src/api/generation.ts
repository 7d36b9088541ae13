// Video generation: task groups with their queue actions, the today views, single generation
// jobs (run now, reset, prompt, brief and cards, scripts, recovery download), the execution
// centre with the worker's pause and resumes, the extension download test and the script
// generator's test.
import { http } from './client'
import type { FieldLabels } from './messages'
import { PATHS } from './paths'
import type {
  DownloadTestStatus, ExecutionCenter, GenerationJob, JobPrompt, JobScript, QueueAnswer, RecoveryStatus, ScriptGeneratorTest, TaskGroup,
  TaskGroupPage,
} from './records'

const LABELS: FieldLabels = {
  product_id: '商品',
  scheduled_date: '生成日期',
  global_prompt: '通用提示词',
  duration_seconds: '视频时长',
  aspect_ratio: '画面比例',
  videos_per_request: '每次请求生成视频数',
  style: '画面风格',
  creative_source_type: '创意来源',
  creative_card_index: '系统创意卡',
  creative_card_id: '已保存的创意卡',
  generate_scripts: '生成拍摄脚本',
  auto_publication_enabled: '自动发布',
  publication_shop_id: '发布店铺',
  western_publication_workflow: '欧美发布流程',
  language_tasks: '国家与语言',
  country: '国家',
  language: '语言',
  output_count: '生成数量',
  prompt_mode: '提示词方式',
  custom_prompt: '自定义提示词',
  creative_brief: '拍摄需求',
  final_prompt: '完整提示词',
  profile_id: '豆包 Profile',
}

export interface LanguageTaskBody {
  country: string
  language: string
  output_count: number
  prompt_mode: 'global' | 'custom'
  custom_prompt: string
}

export interface TaskGroupBody {
  product_id: string
  scheduled_date: string
  global_prompt: string
  duration_seconds: number
  aspect_ratio: string
  videos_per_request: number
  style: string
  creative_source_type: 'auto' | 'system' | 'saved'
  creative_card_index?: number
  creative_card_id: string
  generate_scripts: boolean
  auto_publication_enabled: boolean
  publication_shop_id: string
  western_publication_workflow: 'western_direct' | 'western_quality'
  language_tasks: LanguageTaskBody[]
}

export interface CreativeBriefBody {
  creative_brief: string
  final_prompt?: string
}

export type GroupAction = 'queue' | 'dequeue' | 'restore-filled' | 'restore-failed'

export const taskGroupsApi = {
  page: (page: number, pageSize: number) => http.get<TaskGroupPage>(PATHS.taskGroupPage(page, pageSize)),
  // Every group, or the groups of one date (full answers, newest date first).
  list: (date = '') => http.get<TaskGroup[]>(PATHS.taskGroups(date)),
  get: (id: string) => http.get<TaskGroup>(PATHS.taskGroup(id)),
  create: (body: TaskGroupBody) => http.post<TaskGroup>(PATHS.taskGroupCreate, body, LABELS),
  update: (id: string, body: TaskGroupBody) => http.put<TaskGroup>(PATHS.taskGroup(id), body, LABELS),
  reschedule: (id: string, date: string) => http.put<TaskGroup>(PATHS.taskGroupAction(id, 'schedule'), { scheduled_date: date }, LABELS),
  requestScripts: (id: string) => http.post<TaskGroup>(PATHS.taskGroupAction(id, 'scripts')),
  remove: (id: string) => http.del<void>(PATHS.taskGroup(id)),
  // Queue answers {task_group, worker_started, profile_readiness}; the other actions the group.
  queue: (id: string) => http.post<QueueAnswer>(PATHS.taskGroupAction(id, 'queue')),
  act: (id: string, action: Exclude<GroupAction, 'queue'>) => http.post<TaskGroup>(PATHS.taskGroupAction(id, action)),
}

export const todayApi = {
  summaries: (date = '') => http.get<TaskGroup[]>(PATHS.today(date, true)),
  groups: (date = '') => http.get<TaskGroup[]>(PATHS.today(date, false)),
}

export const jobsApi = {
  runNow: (id: string) => http.post<QueueAnswer>(PATHS.generationJobAction(id, 'run-now')),
  resetToDraft: (id: string) => http.post<TaskGroup>(PATHS.generationJobAction(id, 'reset-to-draft')),
  prompt: (id: string) => http.get<JobPrompt>(PATHS.generationJobAction(id, 'prompt')),
  updateBrief: (id: string, body: CreativeBriefBody) => http.put<GenerationJob>(PATHS.generationJobAction(id, 'creative-brief'), body, LABELS),
  applySystemCard: (id: string, index: number) =>
    http.put<GenerationJob>(PATHS.generationJobAction(id, 'creative-card'), { creative_card_index: index }, LABELS),
  applySavedCard: (id: string, cardId: string) =>
    http.put<GenerationJob>(PATHS.generationJobAction(id, 'saved-creative-card'), { creative_card_id: cardId }, LABELS),
  script: (id: string) => http.get<JobScript>(PATHS.generationJobAction(id, 'script')),
  requestScript: (id: string) => http.post<JobScript>(PATHS.generationJobAction(id, 'script')),
  startRecovery: (id: string) => http.post<RecoveryStatus>(PATHS.generationJobAction(id, 'recovery-download')),
  recoveryStatus: (id: string) => http.get<RecoveryStatus>(PATHS.generationJobAction(id, 'recovery-download')),
  // Host-only: a LAN client is answered 403 with the console's text.
  stopRecovery: (id: string) => http.post<RecoveryStatus>(PATHS.generationJobAction(id, 'recovery-download/stop')),
}

export interface WorkerResumeAnswer {
  worker_started: boolean
  execution_center: ExecutionCenter
}

export interface WorkerPauseAnswer {
  pause_requested_while_running: boolean
  execution_center: ExecutionCenter
}

export interface ScheduleResumeAnswer {
  rest_until: string | null
  cleared_profiles: number
  execution_center: ExecutionCenter
}

export const executionApi = {
  center: () => http.get<ExecutionCenter>(PATHS.executionCenter),
  // Without the timeline: the form the page polls.
  live: () => http.get<ExecutionCenter>(PATHS.executionCenterLive),
  pause: () => http.post<WorkerPauseAnswer>(PATHS.workerAction('pause')),
  resume: () => http.post<WorkerResumeAnswer>(PATHS.workerAction('resume')),
  resumeSchedule: () => http.post<ScheduleResumeAnswer>(PATHS.workerAction('resume-schedule')),
  summary: (days = 14) => http.get<Record<string, unknown>>(PATHS.generationSummary(days)),
}

export const downloadTestsApi = {
  start: (profileId: string) => http.post<DownloadTestStatus>(PATHS.downloadTests, { profile_id: profileId }, LABELS),
  status: (testId: string) => http.get<DownloadTestStatus>(PATHS.downloadTest(testId)),
}

export const scriptGeneratorApi = {
  test: (productId: string) => http.post<ScriptGeneratorTest>(PATHS.scriptGeneratorTest, { product_id: productId }, LABELS),
}
