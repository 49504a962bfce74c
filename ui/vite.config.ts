/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";

// Relative asset paths: the same build is served from tesmira://app/ and from http://127.0.0.1:PORT/.
export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Nothing inlined as data: URLs, so every asset is a file with a hashed name.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    reportCompressedSize: false,
  },
  worker: {
    // Module workers: the parsing workers' code shares chunks (highlight.js loads lazily).
    format: "es",
    // A worker has no DOM: the Markdown parser's entity decoder takes its build without one.
    plugins: () => [
      {
        name: "entity-decoder-without-dom",
        enforce: "pre",
        resolveId: (id) =>
          id === "decode-named-character-reference"
            ? fileURLToPath(
                new URL("./node_modules/decode-named-character-reference/index.js", import.meta.url),
              )
            : null,
      },
      {
        // The parsing workers draw code blocks plain and never highlight: highlight.js,
        // which the page fetches lazily through highlight.ts, stays out of their bundle.
        name: "no-highlighter-in-parsing-workers",
        transform: (code, id) =>
          id.endsWith("/features/chat/highlight.ts")
            ? code.replace(
                'import("highlight.js")',
                'Promise.reject(new Error("highlight.js is not loaded in a worker"))',
              )
            : null,
      },
    ],
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test-setup.ts"],
  },
});
