import { LoaderCircle } from "lucide-react";

interface SpinnerProps {
  size?: number;
  // Spoken text; without it the spinner is decoration next to a visible text.
  label?: string;
  className?: string;
}

export function Spinner({ size = 16, label, className = "" }: SpinnerProps) {
  return (
    <LoaderCircle
      size={size}
      className={`animate-spin ${className}`}
      role={label ? "status" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    />
  );
}
