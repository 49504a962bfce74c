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
    // A worker has no DOM: the Markdown parser's entity decoder takes its build without one.
    plugins: () => [
      {
        name: "entity-decoder-without-dom",
        enforce: "pre",
        resolveId: (id) =>
          id === "decode-named-character-reference"
            ? fileURLToPath(new URL("./node_modules/decode-named-character-reference/index.js", import.meta.url))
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
