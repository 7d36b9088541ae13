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

// Markets the console knows, used to offer country codes and names. The console's own market
// list takes precedence once its route answers; this copy keeps the forms usable without it.
export const MARKETS: Market[] = [
  ['AT', '奥地利', '德语'], ['BE', '比利时', '荷兰语'], ['CZ', '捷克', '捷克语'], ['DE', '德国', '德语'],
  ['ES', '西班牙', '西班牙语'], ['FR', '法国', '法语'], ['GB', '英国', '英语'], ['GR', '希腊', '希腊语'],
  ['HU', '匈牙利', '匈牙利语'], ['IT', '意大利', '意大利语'], ['JP', '日本', '日语'], ['MX', '墨西哥', '西班牙语'],
  ['NL', '荷兰', '荷兰语'], ['PL', '波兰', '波兰语'], ['PT', '葡萄牙', '葡萄牙语'], ['SA', '沙特阿拉伯', '阿拉伯语'],
  ['US', '美国', '英语'], ['TH', '泰国', '泰语'], ['VN', '越南', '越南语'], ['SG', '新加坡', '英语'],
  ['MY', '马来西亚', '马来语'], ['ID', '印度尼西亚', '印度尼西亚语'],
].map(([code, country, default_language]) => ({ code, country, default_language }))

let markets: Promise<Market[]> | null = null

// Read once per page load; any failure (no such route yet, console unreachable) keeps the copy.
export function loadMarkets(): Promise<Market[]> {
  if (!markets) {
    markets = http
      .get<Market[]>(PATHS.markets)
      .then((list) => (Array.isArray(list) && list.length > 0 && list.every((m) => typeof m?.code === 'string') ? list : MARKETS))
      .catch(() => MARKETS)
  }
  return markets
}
