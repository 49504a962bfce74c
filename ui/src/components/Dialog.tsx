import { useEffect, useRef, type ReactNode } from "react";

interface DialogProps {
  // The dialog's accessible name.
  title: string;
  children: ReactNode;
  // Classes of the panel (size, padding); the overlay is fixed.
  className?: string;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// A modal panel over a dimmed, blurred overlay. Focus moves in on open, stays inside while
// tabbing and returns where it was on close. A click on the overlay does nothing; Escape is
// handled by the application's keyboard table.
export function Dialog({ title, children, className = "" }: DialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const overlay = useRef<HTMLDivElement>(null);

  // The page behind is inert while the dialog is open: neither reachable nor read out.
  useEffect(() => {
    const made: HTMLElement[] = [];
    for (
      let node: HTMLElement | null = overlay.current;
      node && node !== document.body;
      node = node.parentElement
    ) {
      for (const sibling of node.parentElement?.children ?? []) {
        if (sibling === node || !(sibling instanceof HTMLElement) || sibling.inert) continue;
        if (sibling.tagName === "SCRIPT") continue;
        sibling.inert = true;
        made.push(sibling);
      }
    }
    return () => made.forEach((el) => (el.inert = false));
  }, []);

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const node = panel.current;
    if (node && !node.contains(document.activeElement)) {
      const first = node.querySelector<HTMLElement>("[autofocus], " + FOCUSABLE);
      (first ?? node).focus();
    }
    return () => {
      if (previous && document.contains(previous)) previous.focus();
    };
  }, []);

  const keepFocusInside = (e: React.KeyboardEvent) => {
    if (e.key !== "Tab" || !panel.current) return;
    const items = [...panel.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (e.shiftKey && (active === first || active === panel.current)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && active === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      ref={overlay}
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/45 p-4 backdrop-blur-sm"
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        onKeyDown={keepFocusInside}
        className={`relative max-h-full overflow-hidden rounded-3xl border border-line bg-dialog text-ink shadow-2xl outline-none ${className}`}
      >
        {children}
      </div>
    </div>
  );
}
