// Creative cards: the operator's own and the built-in ones.
import { http } from './client'
import { PATHS } from './paths'
import type { CreativeCard, SystemCreativeCard } from './records'

export interface CreativeCardBody {
  name: string
  creative_brief: string
}

export const cardsApi = {
  list: () => http.get<CreativeCard[]>(PATHS.creativeCards),
  listSystem: () => http.get<SystemCreativeCard[]>(PATHS.systemCreativeCards),
  create: (body: CreativeCardBody) => http.post<CreativeCard>(PATHS.creativeCards, body),
  update: (id: string, body: CreativeCardBody) => http.put<CreativeCard>(PATHS.creativeCard(id), body),
  remove: (id: string) => http.del<void>(PATHS.creativeCard(id)),
}
