// The pager of the all-versions list.
export function pageCount(total, size) {
  return total > 0 && size > 0 ? Math.ceil(total / size) : 1
}

export function rangeText(page, size, total) {
  if (!total) return ''
  const last = Math.min(page * size, total)
  const first = Math.min((page - 1) * size + 1, last)
  return `${first}–${last} из ${total}`
}

export function bookOptions(books, typed) {
  const needle = String(typed ?? '').trim().toLowerCase()
  const found = (books ?? []).filter((b) => b.toLowerCase().includes(needle)).sort((a, b) => a.localeCompare(b, 'ru'))
  return ['', ...found]
}
