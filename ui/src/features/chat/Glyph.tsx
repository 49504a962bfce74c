// A small icon drawn by the style sheet: the icon's SVG file as a mask over the text colour.
// One element instead of an SVG tree of three to six, in every stored message of a chat.
export type GlyphName = "copy" | "check" | "sparkles" | "refresh" | "pencil" | "retry";

export function glyphClass(name: GlyphName, size: 13 | 15): string {
  return `glyph glyph-${name} ${size === 13 ? "size-[13px]" : "size-[15px]"}`;
}

export function Glyph({ name, size }: { name: GlyphName; size: 13 | 15 }) {
  return <span aria-hidden className={glyphClass(name, size)} />;
}
