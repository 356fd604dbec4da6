// The rule a prune sends for the dialog's choices.
export function prunePolicy({ mode, age, unit, keep, chosen }) {
  if (mode === 'months') return { mode: 'months', months: unit === 'years' ? age * 12 : age }
  if (mode === 'hashes') return { mode: 'hashes', hashes: [...chosen] }
  return { mode: 'keep', keep }
}
