// Below this width the sidebar lies over the chat instead of beside it, and starts hidden
// (the Tailwind classes `max-[799px]:` and `min-[800px]:` say the same).
export const NARROW_QUERY = "(max-width: 799px)";

// Where an action took away the focused element, focus fell to the page's body.
export const focusWasLost = () => document.activeElement === null || document.activeElement === document.body;
