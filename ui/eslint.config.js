// Lint for the page: typescript-eslint's recommended rules and the import boundaries.
//   shared code (components, lib, hooks) imports neither a feature nor the app;
//   a feature imports no other feature, nor the app;
//   no import cycles.
import { readdirSync } from "node:fs";
import path from "node:path";
import js from "@eslint/js";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import tseslint from "typescript-eslint";

const features = readdirSync(path.join(import.meta.dirname, "src", "features"), { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .map((d) => d.name);

const zones = [
  ...["components", "lib", "hooks"].map((shared) => ({
    target: `./src/${shared}`,
    from: ["./src/features", "./src/app"],
    message: "El código compartido no importa funciones de la página ni la app.",
  })),
  ...features.map((feature) => ({
    target: `./src/features/${feature}`,
    from: "./src/features",
    except: [`./${feature}`],
    message: "Una función de la página no importa otra: lo compartido va a components, lib o hooks.",
  })),
  {
    target: "./src/features",
    from: "./src/app",
    message: "Una función de la página no importa la app: recibe lo que necesita por sus propiedades.",
  },
];

export default tseslint.config(
  { ignores: ["dist", "test-results", "playwright-report", "node_modules"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    rules: {
      // A leading underscore names what a signature needs but the body does not use.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  // Plain JavaScript run by Node (TypeScript knows its globals without being told).
  {
    files: ["**/*.{js,mjs}"],
    languageOptions: {
      globals: {
        process: "readonly",
        console: "readonly",
        Buffer: "readonly",
        setTimeout: "readonly",
        clearTimeout: "readonly",
      },
    },
  },
  // Playwright reads a fixture's needs from its first parameter's pattern, so `{}` says "none".
  { files: ["e2e/**/*.ts"], rules: { "no-empty-pattern": "off" } },
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "import-x": importX },
    settings: {
      // Read TypeScript files when following imports, so cycles through them are seen.
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/extensions": [".ts", ".tsx", ".js", ".mjs"],
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js", ".mjs", ".json"] })],
    },
    rules: {
      "import-x/no-restricted-paths": ["error", { zones }],
      "import-x/no-cycle": ["error", { ignoreExternal: true }],
    },
  },
);
