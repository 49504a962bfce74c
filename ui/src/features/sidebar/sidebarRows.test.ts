import { describe, expect, it } from "vitest";
import type { Chat, Folder } from "../../lib/types";
import { buildListRows, buildResultRows, listRowsFor, type ListState, type SidebarRow } from "./sidebarRows";

const NOW = new Date("2024-05-15T12:00:00Z");
const TODAY = "2024-05-15T11:00:00+00:00";
const LAST_YEAR = "2023-05-15T11:00:00+00:00";

function chat(id: string, over: Partial<Chat> = {}): Chat {
  return {
    id,
    title: id,
    folderId: null,
    isPinned: false,
    modelId: null,
    createdAt: TODAY,
    updatedAt: TODAY,
    ...over,
  };
}
const folder = (id: string): Folder => ({ id, name: id, createdAt: TODAY });

function describeRow(row: SidebarRow): string {
  switch (row.kind) {
    case "pinned-heading":
      return "# Fijados";
    case "heading":
      return `# ${row.label}`;
    case "folders-header":
      return row.open ? "# Carpetas (abierta)" : "# Carpetas (cerrada)";
    case "folder-creator":
      return "[creador]";
    case "no-folders":
      return "Sin carpetas creadas";
    case "folder":
      return `${row.open ? "v" : ">"} ${row.folder.name} ${row.count}`;
    case "folder-empty":
      return "  Carpeta vacía";
    case "chat":
      return `${row.nested ? "  " : ""}${row.chat.id}${row.snippet ? ` «${row.snippet}»` : ""}`;
    case "no-chats":
      return "(sin chats)";
    case "results-heading":
      return `# Resultados (${row.count})`;
    case "no-results":
      return `(nada para «${row.text}»)`;
  }
}

const open: ListState = {
  foldersOpen: true,
  openFolders: { work: true, trips: true },
  creatingFolder: false,
};
const closedFolders: ListState = { foldersOpen: true, openFolders: {}, creatingFolder: false };

// Back-end order: pinned first, then newest first.
const chats: Chat[] = [
  chat("pinned-in-work", { isPinned: true, folderId: "work" }),
  chat("pinned-loose", { isPinned: true, updatedAt: LAST_YEAR }),
  chat("in-work", { folderId: "work" }),
  chat("loose-today"),
  chat("in-missing-folder", { folderId: "gone" }),
  chat("loose-old", { updatedAt: LAST_YEAR }),
];
const folders = [folder("trips"), folder("work")];

describe("buildListRows", () => {
  const cases: [string, Chat[], Folder[], ListState, string[]][] = [
    [
      "pinned chats only under Fijados and not counted in their folder",
      chats,
      folders,
      open,
      [
        "# Fijados",
        "pinned-in-work",
        "pinned-loose",
        "# Carpetas (abierta)",
        "v trips 0",
        "  Carpeta vacía",
        "v work 1",
        "  in-work",
        "# Hoy",
        "loose-today",
        "in-missing-folder",
        "# Anteriores",
        "loose-old",
      ],
    ],
    [
      "closed folders hide their chats",
      chats,
      folders,
      closedFolders,
      [
        "# Fijados",
        "pinned-in-work",
        "pinned-loose",
        "# Carpetas (abierta)",
        "> trips 0",
        "> work 1",
        "# Hoy",
        "loose-today",
        "in-missing-folder",
        "# Anteriores",
        "loose-old",
      ],
    ],
    [
      "a closed section shows only its header",
      [chat("in-work", { folderId: "work" })],
      folders,
      { ...open, foldersOpen: false },
      ["# Carpetas (cerrada)"],
    ],
    [
      "no folders",
      [chat("a")],
      [],
      closedFolders,
      ["# Carpetas (abierta)", "Sin carpetas creadas", "# Hoy", "a"],
    ],
    [
      "the creator replaces the no-folders line and comes before the folders",
      [],
      [folder("work")],
      { ...closedFolders, creatingFolder: true },
      ["# Carpetas (abierta)", "[creador]", "> work 0", "(sin chats)"],
    ],
    [
      "no chats at all",
      [],
      [],
      closedFolders,
      ["# Carpetas (abierta)", "Sin carpetas creadas", "(sin chats)"],
    ],
  ];

  it.each(cases)("%s", (_name, chatList, folderList, state, expected) => {
    expect(buildListRows(chatList, folderList, state, NOW).map(describeRow)).toEqual(expected);
  });

  it("lists every chat exactly once when every folder is open", () => {
    const many: Chat[] = [];
    for (let i = 0; i < 200; i++) {
      many.push(chat(`c${i}`, { isPinned: i % 7 === 0, folderId: i % 3 === 0 ? `f${i % 5}` : null }));
    }
    const fs = [0, 1, 2, 3, 4].map((i) => folder(`f${i}`));
    const state: ListState = {
      foldersOpen: true,
      openFolders: Object.fromEntries(fs.map((f) => [f.id, true])),
      creatingFolder: false,
    };
    const listed = buildListRows(many, fs, state, NOW).flatMap((r) => (r.kind === "chat" ? [r.chat.id] : []));
    expect([...listed].sort()).toEqual(many.map((c) => c.id).sort());
  });
});

describe("listRowsFor", () => {
  // Rows built ahead are reused only while nothing they depend on has changed.
  const later = new Date(NOW.getTime() + 60_000);
  const nextDay = new Date(NOW.getTime() + 86_400_000);
  const reloaded = chats.map((c) => ({ ...c }));
  const cases: [string, ListState, Chat[], ListState, Date, boolean][] = [
    // [what, state first built for, chats then, state then, now then, reused]
    ["the same lists and state a minute later", closedFolders, chats, { ...closedFolders }, later, true],
    ["a folder opened", closedFolders, chats, { ...closedFolders, openFolders: { work: true } }, NOW, false],
    [
      "the same folders open in a new map",
      open,
      chats,
      { ...open, openFolders: { trips: true, work: true, gone: false } },
      NOW,
      true,
    ],
    ["the creator opened", closedFolders, chats, { ...closedFolders, creatingFolder: true }, NOW, false],
    ["a reloaded list", closedFolders, reloaded, closedFolders, NOW, false],
    ["the next day", closedFolders, chats, closedFolders, nextDay, false],
  ];

  it.each(cases)("after %s: reused %s", (_what, firstState, chatList, state, now, reused) => {
    const first = listRowsFor(chats, folders, firstState, NOW);
    const second = listRowsFor(chatList, folders, state, now);
    expect(second === first).toBe(reused);
    expect(second.map(describeRow)).toEqual(buildListRows(chatList, folders, state, now).map(describeRow));
  });
});

describe("buildResultRows", () => {
  it("shows the count and the snippets, or the text as typed when nothing matched", () => {
    const results = [
      { chat: chat("a"), matchedSnippet: "una receta de pan" },
      { chat: chat("b", { isPinned: true, folderId: "work" }), matchedSnippet: null },
    ];
    expect(buildResultRows(results, "pan").map(describeRow)).toEqual([
      "# Resultados (2)",
      "a «una receta de pan»",
      "b",
    ]);
    expect(buildResultRows([], "  pan ").map(describeRow)).toEqual([
      "# Resultados (0)",
      "(nada para «  pan »)",
    ]);
  });
});
