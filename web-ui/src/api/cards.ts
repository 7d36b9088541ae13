// Creative cards: the operator's own and the built-in ones.
import { http } from './client'
import type { FieldLabels } from './messages'
import { PATHS } from './paths'
import type { CreativeCard, SystemCreativeCard } from './records'

export interface CreativeCardBody {
  name: string
  creative_brief: string
}

const CARD_LABELS: FieldLabels = { name: '创意卡名称' }

export const cardsApi = {
  list: () => http.get<CreativeCard[]>(PATHS.creativeCards),
  listSystem: () => http.get<SystemCreativeCard[]>(PATHS.systemCreativeCards),
  create: (body: CreativeCardBody) => http.post<CreativeCard>(PATHS.creativeCards, body, CARD_LABELS),
  update: (id: string, body: CreativeCardBody) => http.put<CreativeCard>(PATHS.creativeCard(id), body, CARD_LABELS),
  remove: (id: string) => http.del<void>(PATHS.creativeCard(id)),
}
