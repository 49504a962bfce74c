// Helpers shared by the models window and the first-run screen.

export function formatGb(bytes: number): string {
  return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
}

export function formatEta(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !(seconds > 0)) return "";
  const whole = Math.round(seconds);
  if (whole < 60) return `${whole} s restantes`;
  return `${Math.floor(whole / 60)} min ${whole % 60} s`;
}

// A home folder prefix becomes "~": /Users/NAME (macOS), /home/NAME or /root (Linux).
const HOME_PREFIX = /^(?:\/Users\/[^/]+|\/home\/[^/]+|\/root)(?=\/|$)/;

export function shortenHomePath(path: string): string {
  const home = HOME_PREFIX.exec(path);
  return home ? "~" + path.slice(home[0].length) : path;
}

// One decimal, halves away from zero, as the back end rounds.
export function roundTo1(x: number): number {
  return (Math.sign(x) * Math.round(Math.abs(x) * 10)) / 10;
}

// A count with a dot between thousands, as Spanish writes it ("1.234"; Intl leaves four
// digits ungrouped).
export function formatCount(n: number): string {
  return Math.trunc(n)
    .toString()
    .replace(/\B(?=(\d{3})+(?!\d))/g, ".");
}
