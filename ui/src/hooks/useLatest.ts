import { useRef } from "react";

/** A ref holding the latest render's value, for callbacks that should not be re-created on each change. */
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
