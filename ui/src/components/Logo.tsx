// logo.png is the 1024 px artwork; the page shows it at 96 px at most, and the view keeps a
// bitmap as large as the file it decoded (about 11 MB more for the 1024 px one).
import logoUrl from "../assets/logo-192.png";

interface LogoProps {
  size?: number;
  // Image text; empty for a logo that only decorates.
  alt?: string;
  className?: string;
}

// Black artwork on transparency, inverted in dark appearance.
export function Logo({ size = 64, alt = "", className = "" }: LogoProps) {
  return (
    <img
      src={logoUrl}
      alt={alt}
      width={size}
      height={size}
      draggable={false}
      className={`select-none dark:invert ${className}`}
    />
  );
}
