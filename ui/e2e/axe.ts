// axe-core over what the page shows now, in both appearances. Playwright injects axe's
// script through the DevTools protocol, so the page's content policy never has to allow it.
import AxeBuilder from "@axe-core/playwright";
import type { Page } from "@playwright/test";
import { expect } from "./fixtures";

type Scheme = "light" | "dark";

function describe(results: Awaited<ReturnType<AxeBuilder["analyze"]>>) {
  return results.violations.flatMap((v) =>
    v.nodes.map(
      (n) =>
        `${v.id} (${v.impact}): ${n.target.join(" ")} — ${n.failureSummary?.split("\n").slice(1).join("; ")}`,
    ),
  );
}

// Fails with every violation axe finds, in light and in dark, naming the state checked.
// Animations are let finish first: a fading panel would read as low contrast.
export async function expectAccessible(page: Page, state: string) {
  const first = (await page.evaluate<boolean>('matchMedia("(prefers-color-scheme: dark)").matches'))
    ? "dark"
    : "light";
  const schemes: Scheme[] = first === "dark" ? ["dark", "light"] : ["light", "dark"];
  const found: string[] = [];
  for (const scheme of schemes) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate("Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})))");
    const results = await new AxeBuilder({ page }).analyze();
    found.push(...describe(results).map((line) => `[${state}, ${scheme}] ${line}`));
  }
  await page.emulateMedia({ colorScheme: first });
  expect(found, found.join("\n")).toEqual([]);
}
