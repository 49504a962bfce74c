import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { hasFixedHeight, isFocusableRow, rowHeight, type SidebarRow } from "./sidebarRows";
import { focusWasLost } from "../../lib/layout";

/** Above this many rows only the rows in view (plus a margin) are in the page. */
export const WINDOW_THRESHOLD = 300;
const OVERSCAN_PX = 400;

// `?sidebarList=full` keeps every row in the page whatever the count, so the benchmark can
// compare both ways on the same build.
const forceFull =
  typeof location !== "undefined" && new URLSearchParams(location.search).get("sidebarList") === "full";

interface SidebarListProps {
  rows: readonly SidebarRow[];
  renderRow: (row: SidebarRow) => ReactNode;
  /** Keys of rows that must stay in the page (open menu, inline editor). */
  stickyKeys: readonly (string | null)[];
  /** Scroll position kept by the owner so that hiding the sidebar does not lose it. */
  scrollRef: { current: number };
  /**
   * After an action that may take the focused row away: names the row to focus once the list
   * holds it (null while it does not yet). Done when the row is found; the row gets the focus
   * only if the focus was lost by then.
   */
  focusRequest?: FocusRequest | null;
  onFocusRequestDone?: () => void;
}

export type FocusRequest = (rows: readonly SidebarRow[]) => string | null;

function primaryOf(root: HTMLElement | null, key: string): HTMLElement | null {
  const quoted = key.replace(/["\\]/g, "\\$&");
  return root?.querySelector<HTMLElement>(`[data-row-key="${quoted}"] [data-row-primary]`) ?? null;
}

// Until the list is measured its height is bounded by the window's, known without a layout.
function windowHeight(): number {
  return typeof window !== "undefined" && window.innerHeight > 0 ? window.innerHeight : 1200;
}

// Runs `fn` once the page is idle (after the frames that are due); returns a cancel function.
function whenIdle(fn: () => void): () => void {
  if (typeof requestIdleCallback === "function") {
    const id = requestIdleCallback(fn, { timeout: 500 });
    return () => cancelIdleCallback(id);
  }
  const id = setTimeout(fn, 0);
  return () => clearTimeout(id);
}

function firstRowEndingAfter(offsets: Float64Array, y: number): number {
  // offsets[i] is the top of row i; offsets[n] is the total height.
  let lo = 0;
  let hi = offsets.length - 2;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return Math.max(0, lo);
}

/**
 * The scrolling list. Long lists are windowed: rows sit at fixed offsets inside a box as tall as
 * the whole list, and only those near the view are mounted. Arrow keys move the focus from row to
 * row, scrolling first when the next row is not mounted, so every row stays reachable.
 */
export function SidebarList({
  rows,
  renderRow,
  stickyKeys,
  scrollRef,
  focusRequest,
  onFocusRequestDone,
}: SidebarListProps) {
  const windowed = !forceFull && rows.length > WINDOW_THRESHOLD;
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(scrollRef.current);
  // The list's measured height: null until measured, 0 where there is no layout.
  const [viewport, setViewport] = useState<number | null>(null);
  // The margin beyond the view joins once the first frame is out.
  const [withMargin, setWithMargin] = useState(false);
  const [focusedKey, setFocusedKey] = useState<string | null>(null);
  const pendingFocus = useRef<string | null>(null);

  const offsets = useMemo(() => {
    const tops = new Float64Array(rows.length + 1);
    let y = 0;
    for (let i = 0; i < rows.length; i++) {
      tops[i] = y;
      y += rowHeight(rows[i]);
    }
    tops[rows.length] = y;
    return tops;
  }, [rows]);
  // A scan is cheaper than keeping a map of thousands of keys; it only runs for the few rows that
  // must stay mounted and on a key press.
  const indexOf = (key: string | null) => (key === null ? -1 : rows.findIndex((r) => r.key === key));

  useLayoutEffect(() => {
    if (box.current && scrollRef.current !== 0) box.current.scrollTop = scrollRef.current;
  }, [scrollRef]);
  // A long list mounts without rows and is measured in the commit, before the first paint, so
  // the first frame builds only the rows in view. The measure forces the page's first layout,
  // which the chat view's own layout effect would force anyway. The rows of the margin beyond
  // the view come when the page is idle.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || !windowed) return;
    setViewport((v) => (v === null ? el.clientHeight : v));
  }, [windowed]);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setViewport(el.clientHeight);
    const cancel = whenIdle(() => {
      measure();
      setWithMargin(true);
    });
    window.addEventListener("resize", measure);
    return () => {
      cancel();
      window.removeEventListener("resize", measure);
    };
  }, []);

  const onScroll = useCallback(() => {
    const top = box.current?.scrollTop ?? 0;
    scrollRef.current = top;
    setScrollTop(top);
  }, [scrollRef]);

  let visible: number[];
  if (!windowed) {
    visible = rows.map((_, i) => i);
  } else {
    let from = 0;
    let to = 0;
    // Nothing is built before the first measure (see above).
    if (viewport !== null) {
      // No height at all (no layout) counts as unknown.
      const height = viewport || windowHeight();
      const margin = withMargin ? OVERSCAN_PX : 0;
      from = firstRowEndingAfter(offsets, Math.max(0, scrollTop - margin));
      to = Math.min(rows.length, firstRowEndingAfter(offsets, scrollTop + height + margin) + 1);
    }
    visible = [];
    for (let i = from; i < to; i++) visible.push(i);
    const extra = new Set<number>();
    for (const key of [...stickyKeys, focusedKey, pendingFocus.current]) {
      const i = indexOf(key);
      if (i >= 0 && (i < from || i >= to)) extra.add(i);
    }
    visible.push(...[...extra].sort((a, b) => a - b));
  }

  useLayoutEffect(() => {
    const key = pendingFocus.current;
    if (key === null) return;
    const el = primaryOf(box.current, key);
    if (el) {
      pendingFocus.current = null;
      el.focus();
    }
  });

  const focusRow = (index: number) => {
    const el = box.current;
    const row = rows[index];
    if (!el || !row) return;
    if (windowed) {
      const top = offsets[index];
      const bottom = offsets[index + 1];
      if (top < el.scrollTop) el.scrollTop = top;
      else if (bottom > el.scrollTop + el.clientHeight) el.scrollTop = bottom - el.clientHeight;
      scrollRef.current = el.scrollTop;
      setScrollTop(el.scrollTop);
    }
    pendingFocus.current = row.key;
    setFocusedKey(row.key);
    const target = primaryOf(el, row.key);
    if (target) {
      pendingFocus.current = null;
      target.focus();
    }
  };

  useEffect(() => {
    if (!focusRequest) return;
    const key = focusRequest(rows);
    if (key === null) return;
    onFocusRequestDone?.();
    const i = indexOf(key);
    if (i >= 0 && focusWasLost()) focusRow(i);
  }, [rows, focusRequest]);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const target = e.target as HTMLElement;
    if (!target.hasAttribute("data-row-primary") || target.tagName === "INPUT") return;
    const current = indexOf(target.closest<HTMLElement>("[data-row-key]")?.dataset.rowKey ?? null);
    if (current < 0) return;
    let next: number | undefined;
    const scan = (from: number, step: number) => {
      for (let i = from; i >= 0 && i < rows.length; i += step) if (isFocusableRow(rows[i])) return i;
      return undefined;
    };
    if (e.key === "ArrowDown") next = scan(current + 1, 1);
    else if (e.key === "ArrowUp") next = scan(current - 1, -1);
    else if (e.key === "Home") next = scan(0, 1);
    else if (e.key === "End") next = scan(rows.length - 1, -1);
    else return;
    e.preventDefault();
    if (next !== undefined) focusRow(next);
  };

  const onFocus = (e: React.FocusEvent<HTMLDivElement>) => {
    const key = (e.target as HTMLElement).closest<HTMLElement>("[data-row-key]")?.dataset.rowKey;
    if (key !== undefined) setFocusedKey(key);
  };
  const onBlur = (e: React.FocusEvent<HTMLDivElement>) => {
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocusedKey(null);
  };

  return (
    <div
      ref={box}
      className="sidebar-scroll min-h-0 flex-1 overflow-y-auto px-2 pb-2"
      onScroll={onScroll}
      onKeyDown={onKeyDown}
      onFocus={onFocus}
      onBlur={onBlur}
      data-windowed={windowed ? "true" : "false"}
    >
      {windowed ? (
        <div className="relative" style={{ height: offsets[rows.length] }}>
          {visible.map((i) => {
            const row = rows[i];
            const raised = stickyKeys.includes(row.key);
            return (
              <div
                key={row.key}
                data-row-key={row.key}
                className="absolute inset-x-0"
                style={{ top: offsets[i], height: rowHeight(row), zIndex: raised ? 20 : undefined }}
              >
                {renderRow(row)}
              </div>
            );
          })}
        </div>
      ) : (
        rows.map((row) => (
          <div
            key={row.key}
            data-row-key={row.key}
            className="relative"
            style={{
              [hasFixedHeight(row) ? "height" : "minHeight"]: rowHeight(row),
              zIndex: stickyKeys.includes(row.key) ? 20 : undefined,
            }}
          >
            {renderRow(row)}
          </div>
        ))
      )}
    </div>
  );
}
