// Reading the vendor cloud's answers, whose shape beyond the session summary the cloud decides:
// a list comes bare or under one of a few keys, a record as its plain fields.
export type CloudAnswer = Record<string, any>

const LIST_KEYS = ['items', 'records', 'list', 'rows', 'data']

export function rowsOf(answer: CloudAnswer | null | undefined): CloudAnswer[] {
  if (!answer) return []
  if (Array.isArray(answer)) return answer
  for (const key of LIST_KEYS) {
    const value = answer[key]
    if (Array.isArray(value)) return value
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      const inner = rowsOf(value)
      if (inner.length) return inner
    }
  }
  return []
}

export function totalOf(answer: CloudAnswer | null | undefined, rows: CloudAnswer[]): number {
  const total = answer?.total ?? answer?.data?.total
  return typeof total === 'number' ? total : rows.length
}

// The first six keys whose values are plain, as table columns.
export function columnsOf(rows: CloudAnswer[]): string[] {
  return [...new Set(rows.flatMap((row) => Object.keys(row)))].filter((key) => typeof rows[0]?.[key] !== 'object').slice(0, 6)
}

// The plain fields of a record, for a description list.
export function fieldsOf(answer: CloudAnswer | null | undefined): Array<[string, string]> {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return []
  const source = answer.data && typeof answer.data === 'object' && !Array.isArray(answer.data) ? answer.data : answer
  return Object.entries(source)
    .filter(([, value]) => value === null || typeof value !== 'object')
    .map(([key, value]) => [key, value === null || value === '' ? '—' : String(value)])
}
