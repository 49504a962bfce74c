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

// The user's home folder (as the back end reports it) at the start of a path becomes "~";
// a path elsewhere, or with the home unknown, is shown in full.
export function shortenHomePath(path: string, home: string | null | undefined): string {
  const root = home?.replace(/\/+$/, "");
  if (!root) return path;
  if (path === root) return "~";
  return path.startsWith(root + "/") ? "~" + path.slice(root.length) : path;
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
