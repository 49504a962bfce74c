import logoUrl from "../assets/logo.png";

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
