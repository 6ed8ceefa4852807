const units = ['B', 'KB', 'MB', 'GB', 'TB'];

// A byte count for people: "1.3 KB", "10 KB", "—" when there is none.
export function formatSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes === 0) return '—';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // Math.round takes a half up.
  const text = value < 10 && unit > 0 ? (Math.round(value * 10) / 10).toFixed(1) : String(Math.round(value));
  return text + ' ' + units[unit];
}
