// The console itself: health, the LAN password, the exit, and the market table.
import { http } from './client'
import { PATHS } from './paths'
import type { Health, Market } from './records'

export interface LanLoginBody {
  password: string
}

export const systemApi = {
  health: () => http.get<Health>(PATHS.health),
  lanLogin: (body: LanLoginBody) => http.post<{ message: string }>(PATHS.lanLogin, body),
  lanLogout: () => http.post<{ message: string }>(PATHS.lanLogout),
  exit: () => http.post<{ message: string }>(PATHS.exit),
}

let markets: Promise<Market[]> | null = null

// The console's market table, read once per page load; a failed read is tried again next time.
export function loadMarkets(): Promise<Market[]> {
  if (!markets) {
    markets = http.get<Market[]>(PATHS.markets).catch((error: unknown) => {
      markets = null
      throw error
    })
  }
  return markets
}
