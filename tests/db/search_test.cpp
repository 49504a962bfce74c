#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "common/text.h"

#include "db/store_fixture.h"
#include "support/plain_search.h"

namespace tesmira::testing {
namespace {

class SearchTest : public StoreTest {};

struct Hit {
  std::string title;
  std::optional<std::string> snippet;
  bool operator==(const Hit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << "{" << h.title << ", " << (h.snippet ? "\"" + *h.snippet + "\"" : "null") << "}";
}

std::vector<Hit> hits(const Result<std::vector<db::ChatSearchResult>>& r) {
  std::vector<Hit> out;
  if (!r) {
    ADD_FAILURE() << r.error();
    return out;
  }
  for (const auto& x : *r) out.push_back({x.chat.title, x.matched_snippet});
  return out;
}

TEST_F(SearchTest, MatchingIsSqliteLikeOnFoldedText) {
  // Oldest first; the list order is newest activity first.
  const db::Chat paella = chat("Receta de paella");
  message(paella.id, "Necesitas arroz y azafrán");
  const db::Chat arbol = chat("Plantas");
  message(arbol.id, "El árbol del jardín");
  message(arbol.id, "Un niño y su pingüino", "assistant");
  const db::Chat sys = chat("Ajustes");
  message(sys.id, "Eres un asistente conciso. Progreso: 100% listo_ya", "system");
  const db::Chat empty = chat("Sin mensajes");
  const db::Chat quotes = chat("Comillas");
  message(quotes.id, "Dijo \"hola\" y 'adiós'; DROP TABLE chats; --");
  const db::Chat letters = chat("Ñandú en Straße");
  message(letters.id, "Çà et là, el PÁRRAFO");
  // Decomposed: n and a combining tilde, a and a combining acute.
  message(letters.id, "Cada an\u0303o\u0301 lo mismo", "assistant");

  struct Case {
    std::string query;
    std::vector<Hit> expected;
  };
  const std::vector<Case> cases = {
      {"paella", {{"Receta de paella", std::nullopt}}},
      {"PAELLA", {{"Receta de paella", std::nullopt}}},
      {"  \tpaella\u3000\n", {{"Receta de paella", std::nullopt}}},
      // Any case, with or without the accent, on either side.
      {"AZAFRÁN", {{"Receta de paella", "Necesitas arroz y azafrán"}}},
      {"azafran", {{"Receta de paella", "Necesitas arroz y azafrán"}}},
      {"AzAfRàN", {{"Receta de paella", "Necesitas arroz y azafrán"}}},
      {"Árbol", {{"Plantas", "El árbol del jardín"}}},
      {"arbol", {{"Plantas", "El árbol del jardín"}}},
      {"parrafo", {{"Ñandú en Straße", "Çà et là, el PÁRRAFO"}}},
      {"párrafo", {{"Ñandú en Straße", "Çà et là, el PÁRRAFO"}}},
      {"ca et la", {{"Ñandú en Straße", "Çà et là, el PÁRRAFO"}}},
      {"ÇÂ ËT", {{"Ñandú en Straße", "Çà et là, el PÁRRAFO"}}},
      {"nandu", {{"Ñandú en Straße", std::nullopt}}},    // titles too
      {"strasse", {{"Ñandú en Straße", std::nullopt}}},  // ß folds to ss
      {"STRASSE", {{"Ñandú en Straße", std::nullopt}}},
      {"ano", {{"Ñandú en Straße", "Cada an\u0303o\u0301 lo mismo"}}},  // marks apart
      {"año", {{"Ñandú en Straße", "Cada an\u0303o\u0301 lo mismo"}}},
      {"pingüino", {{"Plantas", "Un niño y su pingüino"}}},
      {"PINGUINO", {{"Plantas", "Un niño y su pingüino"}}},
      {"ni_o", {{"Plantas", "Un niño y su pingüino"}}},  // _ is one character, even ñ
      {"pa_lla", {{"Receta de paella", std::nullopt}}},
      {"arroz%azafrán", {{"Receta de paella", "Necesitas arroz y azafrán"}}},
      {"100%", {{"Ajustes", "Eres un asistente conciso. Progreso: 100% listo_ya"}}},
      {"listo_ya", {{"Ajustes", "Eres un asistente conciso. Progreso: 100% listo_ya"}}},
      {"asistente", {{"Ajustes", "Eres un asistente conciso. Progreso: 100% listo_ya"}}},  // system role
      {"'; DROP TABLE chats; --", {{"Comillas", "Dijo \"hola\" y 'adiós'; DROP TABLE chats; --"}}},
      {"\"hola\"", {{"Comillas", "Dijo \"hola\" y 'adiós'; DROP TABLE chats; --"}}},
      {"mensajes", {{"Sin mensajes", std::nullopt}}},
      {"zzz", {}},
      {"%",
       {{"Ñandú en Straße", "Cada an\u0303o\u0301 lo mismo"},
        {"Comillas", "Dijo \"hola\" y 'adiós'; DROP TABLE chats; --"},
        {"Sin mensajes", std::nullopt},
        {"Ajustes", "Eres un asistente conciso. Progreso: 100% listo_ya"},
        {"Plantas", "Un niño y su pingüino"},
        {"Receta de paella", "Necesitas arroz y azafrán"}}},
      {"_",
       {{"Ñandú en Straße", "Cada an\u0303o\u0301 lo mismo"},
        {"Comillas", "Dijo \"hola\" y 'adiós'; DROP TABLE chats; --"},
        {"Sin mensajes", std::nullopt},
        {"Ajustes", "Eres un asistente conciso. Progreso: 100% listo_ya"},
        {"Plantas", "Un niño y su pingüino"},
        {"Receta de paella", "Necesitas arroz y azafrán"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(hits(db::search_chats(store(), c.query)), c.expected);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chats"), 6);
  (void)empty;
}

TEST_F(SearchTest, BlankQueryListsEveryChatWithoutSnippets) {
  const db::Chat a = chat("a"), b = chat("b"), c = chat("c");
  message(a.id, "activo");
  ASSERT_TRUE(db::toggle_pin_chat(store(), c.id, true));
  const std::vector<Hit> all = {{"c", std::nullopt}, {"a", std::nullopt}, {"b", std::nullopt}};
  for (const std::string q : {"", "   ", "\n\t\u00a0"}) {
    SCOPED_TRACE(q);
    auto r = db::search_chats(store(), q);
    EXPECT_EQ(hits(r), all);
    std::vector<db::Chat> chats;
    for (const auto& x : *r) chats.push_back(x.chat);
    EXPECT_EQ(chats, *db::list_chats(store()));
  }
}

TEST_F(SearchTest, OneEntryPerChatWithTheNewestMatchingMessage) {
  const db::Chat c = chat("Viaje");
  message(c.id, "primer tren a Sevilla");
  message(c.id, "segundo tren a Málaga");
  message(c.id, "nada que ver");
  EXPECT_EQ(hits(db::search_chats(store(), "tren")), (std::vector<Hit>{{"Viaje", "segundo tren a Málaga"}}));
  // Title and messages both match: still one entry, with the message as snippet.
  EXPECT_EQ(hits(db::search_chats(store(), "a")), (std::vector<Hit>{{"Viaje", "nada que ver"}}));

  // Equal stamps: the one stored last counts as the newest.
  clock().hold = true;
  const db::Chat tie = chat("Empate");
  message(tie.id, "empate uno");
  message(tie.id, "empate dos");
  message(tie.id, "otra cosa");
  EXPECT_EQ(hits(db::search_chats(store(), "empate ")), (std::vector<Hit>{{"Empate", "empate dos"}}));

  // "Newest" is the stamp, not the insertion: an older stamp stored later loses.
  clock().hold = false;
  const db::Chat late = chat("Tarde");
  message(late.id, "frase nueva");
  clock().seconds -= 3600;
  message(late.id, "frase antigua");
  clock().seconds += 7200;
  EXPECT_EQ(hits(db::search_chats(store(), "frase")), (std::vector<Hit>{{"Tarde", "frase nueva"}}));
}

TEST_F(SearchTest, SnippetIsCutAroundTheFirstMatch) {
  const std::string a140(140, 'a');
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string n140 = times("ñ", 140);
  const std::string e = "\u2026";
  struct Case {
    std::string content;
    std::string snippet;
  };
  const std::vector<Case> cases = {
      {"clave", "clave"},
      // 140 characters or fewer: the whole text.
      {"clave" + std::string(135, 'x'), "clave" + std::string(135, 'x')},
      {std::string(135, 'x') + "clave", std::string(135, 'x') + "clave"},
      // Longer, the match near the start: the first 140.
      {"clave" + std::string(136, 'x'), "clave" + std::string(135, 'x') + e},  // 141
      {"clave" + std::string(195, 'y'), "clave" + std::string(135, 'y') + e},  // 200
      {"clave" + n140, "clave" + n140.substr(0, 135 * 2) + e},                 // characters, not bytes
      {"x clave más abajo en el texto " + std::string(150, '-'),
       "x clave más abajo en el texto " + std::string(110, '-') + e},
      // Further in: from 20 characters before it, or from the first word that starts
      // there; "…" on each side where text is left out.
      {std::string(200, 'a') + "clave" + std::string(200, 'z'),
       e + std::string(20, 'a') + "clave" + std::string(115, 'z') + e},
      {std::string(200, 'a') + " uno dos clave" + std::string(200, 'z'),
       e + "uno dos clave" + std::string(127, 'z') + e},
      {times("palabra ", 30) + "clave" + std::string(200, 'z'),
       e + "palabra palabra clave" + std::string(119, 'z') + e},
      // Near the end: the last 140.
      {a140 + "clave", e + a140.substr(0, 135) + "clave"},
      {std::string(300, 'a') + "clave", e + std::string(135, 'a') + "clave"},
      // Only the first match counts; accents and case fold for it as for the search.
      {std::string(200, 'a') + "CLÁVE" + std::string(100, 'b') + "clave" + std::string(200, 'z'),
       e + std::string(20, 'a') + "CLÁVE" + std::string(100, 'b') + "clave" + std::string(10, 'z') + e},
      {times("ñ", 200) + "C\u0301lave" + std::string(200, 'z'),
       e + times("ñ", 20) + "C\u0301lave" + std::string(114, 'z') + e},
      {times("ß", 200) + "clave" + std::string(200, 'z'),
       e + times("ß", 20) + "clave" + std::string(115, 'z') + e},
      // Line feeds as spaces; carriage returns stay.
      {"clave\nsegunda\n\nlínea", "clave segunda  línea"},
      {"clave\r\nwindows", "clave\r windows"},
      {"clave" + std::string(134, '\n') + "zz", "clave" + std::string(134, ' ') + "z" + e},
      {std::string(150, 'a') + "\n\nclave" + std::string(150, 'z'), e + "clave" + std::string(135, 'z') + e},
      {"👩‍💻clave" + std::string(140, 'e'),
       "👩‍💻clave" + std::string(132, 'e') + e},  // a ZWJ sequence is 3 characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 20));
    const db::Chat ch = chat("t");
    message(ch.id, c.content);
    auto r = db::search_chats(store(), "clave");
    ASSERT_TRUE(r) << r.error();
    ASSERT_GE(r->size(), 1u);
    EXPECT_EQ((*r)[0].chat.id, ch.id);
    EXPECT_EQ((*r)[0].matched_snippet, c.snippet);
    ASSERT_TRUE(db::delete_chat(store(), ch.id));
  }
}

// Long queries are refused in Spanish before SQLite, whose LIKE would refuse them in
// English from 50,000 bytes on; the cap counts characters, after the trim.
TEST_F(SearchTest, QueriesOverTheCapAreRefused) {
  const db::Chat c = chat("corto");
  std::string enyes;
  for (int i = 0; i < 1000; ++i) enyes += "ñ";
  message(c.id, std::string(1000, 'a') + enyes);
  EXPECT_EQ(hits(db::search_chats(store(), "  " + std::string(1000, 'a') + "  ")),
            (std::vector<Hit>{{"corto", std::string(140, 'a') + "…"}}));
  EXPECT_EQ(hits(db::search_chats(store(), enyes)).size(), 1u);
  for (const std::size_t length : {std::size_t{1001}, std::size_t{50'000}, std::size_t{1'000'000}}) {
    SCOPED_TRACE(length);
    const std::string expected =
        "La búsqueda es demasiado larga (" + std::to_string(length) + " caracteres); el máximo es 1000.";
    auto rows = db::search_chats(store(), std::string(length, 'a'));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), expected);
    auto text = db::search_chats_text(store(), std::string(length, 'a'));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), expected);
  }
}

TEST_F(SearchTest, ResultsComeInListOrder) {
  const db::Chat a = chat("uno tema"), b = chat("dos tema"), c = chat("tres tema"), d = chat("cuatro");
  message(a.id, "tema nuevo");
  ASSERT_TRUE(db::toggle_pin_chat(store(), b.id, true));
  EXPECT_EQ(hits(db::search_chats(store(), "tema")),
            (std::vector<Hit>{
                {"dos tema", std::nullopt}, {"uno tema", "tema nuevo"}, {"tres tema", std::nullopt}}));
  (void)d;
}

// Rows carry the pin and updatedAt so that ties can be compared as sets: chats with the
// same place in the order may come in either order.
struct Row {
  bool pinned;
  std::string updated_at, title;
  std::optional<std::string> snippet;
  auto operator<=>(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.pinned << " " << r.updated_at << " " << r.title << ", "
            << (r.snippet ? "\"" + *r.snippet + "\"" : "null") << "}";
}

// Checks the list order, then sorts each tie so that two answers compare as sets there.
std::vector<Row> canonical(std::vector<Row> rows) {
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& a = rows[i - 1];
    const auto& b = rows[i];
    EXPECT_TRUE(a.pinned > b.pinned || (a.pinned == b.pinned && a.updated_at >= b.updated_at))
        << "out of order: " << a << " before " << b;
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.pinned != b.pinned) return a.pinned > b.pinned;
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return std::tie(a.title, a.snippet) < std::tie(b.title, b.snippet);
  });
  return rows;
}

class SearchAsPlainFormTest : public SearchTest {
 protected:
  std::vector<Row> plain(const std::string& query) {
    std::vector<Row> out;
    store().with([&](db::Database& d) {
      auto hits = plain_search(d.handle(), query);
      if (!hits) {
        ADD_FAILURE() << hits.error();
        return;
      }
      for (auto& h : *hits)
        out.push_back({h.pinned, std::move(h.updated_at), std::move(h.title), std::move(h.snippet)});
    });
    return out;
  }

  std::vector<Row> ours(const std::string& query) {
    std::vector<Row> out;
    auto r = db::search_chats(store(), query);
    if (!r) {
      ADD_FAILURE() << r.error();
      return out;
    }
    for (const auto& x : *r)
      out.push_back({x.chat.is_pinned, x.chat.updated_at, x.chat.title, x.matched_snippet});
    // The command's answer is written from the same rows on every path: the same entries
    // in the same order.
    auto text = db::search_chats_text(store(), query);
    EXPECT_EQ(text ? *text : text.error(), db::json_array_text(*r));
    return out;
  }

  void expect_as_plain(const std::vector<std::string>& queries, const std::string& stage) {
    for (const auto& q : queries) {
      SCOPED_TRACE(stage + ": \"" + q + "\"");
      EXPECT_EQ(canonical(ours(q)), canonical(plain(q)));
    }
  }

  // Every search reads in `parts` parts side by side, on the scan and on the index path,
  // however small the store: one chat or one candidate is enough for a part.
  void read_in_parts(unsigned parts) {
    store().with([&](db::Database& d) { d.set_search_parts({1, 1, parts}); });
  }
  void read_as_the_store_decides() {
    store().with([](db::Database& d) { d.set_search_parts({}); });
  }

  // A word's candidates found by walking each chat's messages, or by looking each up,
  // whatever their number.
  void walk_chats(bool always) {
    store().with([&](db::Database& d) {
      auto parts = d.search_parts();
      parts.walk_candidates_per_chat = always ? 0 : 1e300;
      d.set_search_parts(parts);
    });
  }

  // As the store reads them, then in one and in four parts, each on both index paths.
  // The plain form is read once per query.
  void expect_as_plain_whole_and_in_parts(const std::vector<std::string>& queries, const std::string& stage) {
    std::vector<std::vector<Row>> expected;
    for (const auto& q : queries) expected.push_back(canonical(plain(q)));
    auto compare = [&](const std::string& how) {
      for (std::size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(stage + how + ": \"" + queries[i] + "\"");
        EXPECT_EQ(canonical(ours(queries[i])), expected[i]);
      }
    };
    compare("");
    for (unsigned parts : {1u, 4u}) {
      read_in_parts(parts);
      for (bool walk : {true, false}) {
        walk_chats(walk);
        compare(", in " + std::to_string(parts) + " parts, " +
                (walk ? "walking the chats" : "looking candidates up"));
      }
    }
    read_as_the_store_decides();
  }
};

// Queries built to break a pre-filter on the index: pieces shorter than three characters
// around wildcards, wildcards at the ends, accented capitals, text across a line break.
const std::vector<std::string> kHardQueries = {
    "sol", "SOL", "año", "Año", "AÑO", "ñ", "niño", "NIÑO", "ni_o", "50%", "%", "_", "a_b", "sol%luna", "río",
    "Río", "RÍO", "mar sol", "x", "luna luna", "no aparece", "so%na", "s_l", "l_na", "%sol", "sol%", "_sol_",
    "%%sol%%", "__sol", "so_l%un", "lun_", "_una", "a%b%c", "ol lu", "sol\nluna", "sol \nluna", "l\nl",
    "\nmar", "solo en título", "SOLO EN TÍTULO", "borrado único", "chat que se borra", "Ünico", "über",
    "ÜBER", "\"", "\"sol\"", "sol\" OR \"luna", "NEAR(sol luna)", "sol*", "ÁrBoL", "árbol", "ÅNGSTRÖM",
    "Ångström", "ß", "SS", "İstanbul", "istanbul", "ǅemal", "ǆemal",
    // Spaces inside a piece: terms of every reach, exact and as prefixes, beside
    // wildcards, line breaks, accents and other spaces.
    "o s", "ol l", "ol lu", "sol luna", "Sol Luna", "SOL LUNA", "sol  luna", "año niño", "AÑO niño", "ñ ñ",
    "río río", "sol %", "% luna", "l lu%a s", "sol\n luna", "x x x", "50% a_b", "ǅemal sol", "a_b sol l_na",
    "sol y luna del"};

TEST_F(SearchAsPlainFormTest, SameRowsOrderAndSnippetsOnEveryPath) {
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"sol",   "Sol",      "SOL",   "luna",   "año",      "AÑO",
                                          "Año",   "niño",     "50%",   "a_b",    "mar",      "río",
                                          "Río",   "x",        "\n",    "ñ",      "Ångström", "árbol",
                                          "ÁRBOL", "İstanbul", "ǅemal", "straße", "\"",       "über"};
  auto text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + (rng() % 5 ? " " : "");
    return s;
  };
  for (int i = 0; i < 60; ++i) {
    clock().hold = rng() % 6 == 0;  // some chats share their stamps: ties in the list
    const db::Chat c = chat(text(1 + static_cast<int>(rng() % 3)));
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      clock().hold = rng() % 3 == 0;             // runs of equal stamps
      if (rng() % 4 == 0) clock().seconds -= 5;  // stamps out of insertion order
      message(c.id, text(1 + static_cast<int>(rng() % 60)), k % 2 ? "assistant" : "user");
    }
    if (rng() % 5 == 0) {
      ASSERT_TRUE(db::toggle_pin_chat(store(), c.id, true));
    }
  }
  clock().hold = false;
  chat("solo en título");
  const db::Chat deleted_msg = chat("otro");
  const db::Message gone = message(deleted_msg.id, "borrado único");
  message(deleted_msg.id, "queda");
  ASSERT_TRUE(db::delete_message(store(), gone.id));
  const db::Chat doomed = chat("chat que se borra");
  message(doomed.id, "sol y luna del chat que se borra");

  // A new store is indexed from its first row on; the joins of what was written are
  // brought in by the next batch, and read without the index until then.
  expect_index_consistent();
  expect_as_plain_whole_and_in_parts(kHardQueries, "indexed, joins pending");
  build_search_index();
  expect_index_consistent();
  expect_as_plain_whole_and_in_parts(kHardQueries, "indexed");

  // A chat deleted between two searches, with its messages, and texts changed in place;
  // the last message deleted and its rowid taken by a new one before the joins catch up.
  ASSERT_TRUE(db::delete_chat(store(), doomed.id));
  sql("UPDATE messages SET content = 'sol renovado' WHERE rowid % 7 = 0;"
      "UPDATE chats SET title = title || ' luna' WHERE rowid % 5 = 0;");
  const std::string last = std::to_string(count("SELECT max(rowid) FROM messages"));
  sql("DELETE FROM messages WHERE rowid = " + last +
      ";"
      "INSERT INTO messages (rowid, id, chat_id, role, content, created_at) VALUES (" +
      last + ", 'otra-fila', '" + deleted_msg.id +
      "', 'user', 'sol luna en la fila de otro', '2024-05-01T10:00:00+00:00')");
  expect_index_consistent();
  expect_as_plain_whole_and_in_parts(kHardQueries, "indexed, after deletes and updates");
  build_search_index(4);
  expect_index_consistent();
  expect_as_plain_whole_and_in_parts(kHardQueries, "indexed, joins caught up");

  // Not yet built (a store of before the index): every query reads every row.
  unbuild_search_index();
  expect_as_plain_whole_and_in_parts(kHardQueries, "scan");

  // Built in small batches while rows change between them.
  for (int batch = 0;; ++batch) {
    auto r = db::build_search_index_batch(store(), 9);
    ASSERT_TRUE(r) << r.error();
    if (r->complete) break;
    if (batch % 3 == 0) message(chat("sol nuevo").id, "luna nueva durante la construcción");
    if (batch % 4 == 1) sql("DELETE FROM messages WHERE rowid = (SELECT max(rowid) FROM messages)");
    if (batch % 4 == 2) sql("DELETE FROM messages WHERE rowid = (SELECT min(rowid) FROM messages)");
    if (batch % 5 == 3) sql("UPDATE messages SET content = content || ' año' WHERE rowid % 11 = 0");
    expect_as_plain({"sol", "luna", "año"}, "while building");
  }
  expect_index_consistent();
  expect_as_plain_whole_and_in_parts(kHardQueries, "rebuilt");
}

// The index path split by message rowid: a chat's messages fall in several parts, whose
// candidates one part gathers and tries newest first by created_at, then rowid, as the
// statement orders them, whatever the insertion order; a candidate LIKE rejects ("AÑO"
// for "año") leaves the next one to answer. A stamp that is not a text (SQLite orders
// blobs after texts) sends the search to the scan.
TEST_F(SearchAsPlainFormTest, AnIndexReadInPartsKeepsEachChatsNewestMatch) {
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"sol", "luna", "año", "AÑO", "mar", "río", "x", "\n", "a_b", "50%"};
  std::vector<db::Chat> chats;
  for (int i = 0; i < 25; ++i)
    chats.push_back(chat(i % 6 == 0 ? "sol del título" : "chat " + std::to_string(i)));
  ASSERT_TRUE(db::toggle_pin_chat(store(), chats[3].id, true));
  for (int i = 0; i < 400; ++i) {
    clock().hold = rng() % 4 == 0;
    if (rng() % 3 == 0)
      clock().seconds -= static_cast<std::int64_t>(rng() % 50);  // older than rows before it
    std::string text;
    for (int w = 1 + static_cast<int>(rng() % 6); w > 0; --w) text += words[rng() % words.size()] + " ";
    message(chats[rng() % chats.size()].id, text);
  }
  clock().hold = false;
  const std::vector<std::string> queries = {"sol",     "SOL", "luna", "año",    "AÑO",  "sol luna",  "río",
                                            "mar%sol", "a_b", "50%",  "título", "l\nl", "no aparece"};
  for (unsigned parts : {2u, 3u, 4u, 7u}) {
    read_in_parts(parts);
    for (bool walk : {true, false}) {
      walk_chats(walk);
      expect_as_plain(queries, std::to_string(parts) + " parts" + (walk ? ", walking the chats" : ""));
    }
  }
  // Blobs (they order after every text, and here the other way round from the rowids):
  // in some chats every stamp, in others a few.
  sql("UPDATE messages SET created_at = CAST(printf('%07d', 1000000 - rowid) AS BLOB)"
      " WHERE rowid % 5 = 0 OR chat_id IN (SELECT id FROM chats WHERE rowid % 3 = 0)");
  for (unsigned parts : {1u, 4u}) {
    read_in_parts(parts);
    for (bool walk : {true, false}) {
      walk_chats(walk);
      expect_as_plain(
          queries, std::to_string(parts) + " parts, some stamps blobs" + (walk ? ", walking the chats" : ""));
    }
  }
}

// The comparison above would pass on the scan alone; this shows the indexed path answers:
// with its index emptied behind its back, a complete index finds nothing.
TEST_F(SearchAsPlainFormTest, ACompleteIndexIsWhatTheSearchReads) {
  const db::Chat c = chat("Receta");
  message(c.id, "arroz con azafrán");
  build_search_index();
  EXPECT_EQ(hits(db::search_chats(store(), "azafrán")), (std::vector<Hit>{{"Receta", "arroz con azafrán"}}));
  EXPECT_EQ(hits(db::search_chats(store(), "AZAFRAN")), (std::vector<Hit>{{"Receta", "arroz con azafrán"}}));
  sql("INSERT INTO messages_fts (messages_fts) VALUES ('delete-all')");
  EXPECT_EQ(hits(db::search_chats(store(), "azafrán")), std::vector<Hit>{});
  // Titles are read whole.
  EXPECT_EQ(hits(db::search_chats(store(), "RECETA")), (std::vector<Hit>{{"Receta", std::nullopt}}));
  // Queries without three literal characters in a row still read every row.
  EXPECT_EQ(hits(db::search_chats(store(), "az")), (std::vector<Hit>{{"Receta", "arroz con azafrán"}}));
  EXPECT_EQ(hits(db::search_chats(store(), "az_fr")), (std::vector<Hit>{{"Receta", "arroz con azafrán"}}));
}

// Likewise for the joins index, which a query with a space reads: an exact term, a prefix
// from a piece that reaches fewer than three characters on a side; messages written since
// it was brought up to date are read without it.
TEST_F(SearchAsPlainFormTest, TheJoinsIndexIsWhatASearchWithASpaceReads) {
  const db::Chat c = chat("Receta");
  message(c.id, "arroz con azafrán del año pasado");
  build_search_index();
  const std::vector<std::string> queries = {"año pasado", "del año", "el año", "l año pas", "n del añ%o p"};
  for (const auto& q : queries)
    EXPECT_EQ(hits(db::search_chats(store(), q)),
              (std::vector<Hit>{{"Receta", "arroz con azafrán del año pasado"}}))
        << q;
  sql("INSERT INTO messages_joins (messages_joins) VALUES ('delete-all')");
  for (const auto& q : queries) EXPECT_EQ(hits(db::search_chats(store(), q)), std::vector<Hit>{}) << q;
  // Too short on both sides to narrow: the trigrams answer.
  EXPECT_EQ(hits(db::search_chats(store(), "o p")),
            (std::vector<Hit>{{"Receta", "arroz con azafrán del año pasado"}}));

  const db::Chat later = chat("Otra");
  message(later.id, "el año pasado también");
  EXPECT_EQ(hits(db::search_chats(store(), "año pasado")),
            (std::vector<Hit>{{"Otra", "el año pasado también"}}));
}

// The store is a plain SQLite file: another program (a backup tool, a script) writes
// chats and messages with its own SQLite, and the triggers keep the index in step.
TEST_F(SearchAsPlainFormTest, AnotherProgramsWritesAreIndexed) {
  const db::Chat c = chat("Receta");
  message(c.id, "arroz con azafrán");
  build_search_index();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  const int rc =
      sqlite3_exec(other,
                   "PRAGMA foreign_keys = ON;"
                   "INSERT INTO chats (id, title, created_at, updated_at) VALUES"
                   " ('ajeno', 'Viaje a Lima', '2024-03-01T00:00:00+00:00', '2024-03-01T00:00:00+00:00');"
                   "INSERT INTO messages (id, chat_id, role, content, created_at) VALUES"
                   " ('m-ajeno', 'ajeno', 'user', 'ceviche con azafrán', '2024-03-01T00:00:01+00:00');"
                   "DELETE FROM chats WHERE title = 'Receta';",
                   nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(other);
  expect_index_consistent();
  EXPECT_EQ(hits(db::search_chats(store(), "azafrán")),
            (std::vector<Hit>{{"Viaje a Lima", "ceviche con azafrán"}}));
  EXPECT_EQ(hits(db::search_chats(store(), "lima")), (std::vector<Hit>{{"Viaje a Lima", std::nullopt}}));
  EXPECT_EQ(hits(db::search_chats(store(), "con azafrán")),
            (std::vector<Hit>{{"Viaje a Lima", "ceviche con azafrán"}}));
  build_search_index();
  expect_index_consistent();
  EXPECT_EQ(hits(db::search_chats(store(), "con azafrán")),
            (std::vector<Hit>{{"Viaje a Lima", "ceviche con azafrán"}}));
}

// The file as the version before the search index wrote it.
constexpr const char* kStoreBeforeTheIndex = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE folders (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE chats (id TEXT PRIMARY KEY, title TEXT NOT NULL,
  folder_id TEXT NULL REFERENCES folders(id) ON DELETE SET NULL, is_pinned INTEGER NOT NULL DEFAULT 0,
  model_id TEXT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE messages (id TEXT PRIMARY KEY, chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  role TEXT NOT NULL, content TEXT NOT NULL, tokens_per_sec REAL NULL, created_at TEXT NOT NULL);
CREATE INDEX idx_chats_pinned_updated ON chats(is_pinned DESC, updated_at DESC);
CREATE INDEX idx_messages_chat_created ON messages(chat_id, created_at ASC);
INSERT INTO folders VALUES ('f1', 'Viajes', '2024-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
INSERT INTO chats SELECT printf('c%02d', i), printf('Chat %d %s', i, CASE i % 4 WHEN 0 THEN 'Año' WHEN 1 THEN 'sol' ELSE 'x' END),
  CASE WHEN i % 3 = 0 THEN 'f1' END, i % 7 = 0, CASE WHEN i % 2 = 0 THEN 'qwen' END,
  printf('2024-01-01T00:00:%02d+00:00', i), printf('2024-02-01T00:00:%02d+00:00', i) FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)
INSERT INTO messages SELECT printf('m%03d', i), printf('c%02d', 1 + i % 40), CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,
  CASE i % 5 WHEN 0 THEN 'El sol de la mañana ' || i WHEN 1 THEN 'AÑO nuevo' || char(10) || 'luna ' || i
              WHEN 2 THEN 'niño ' || i ELSE printf('texto %d 50%% a_b', i) END,
  CASE WHEN i % 2 = 1 THEN i / 10.0 END, printf('2024-01-%02dT10:00:00+00:00', 1 + i % 28) FROM n;
)sql";

// Every row of the three tables, in rowid order.
constexpr const char* kAllRows =
    "SELECT (SELECT group_concat(quote(id) || quote(name) || quote(created_at), ',') FROM folders) || '|' ||"
    " (SELECT group_concat(rowid || quote(id) || quote(title) || quote(folder_id) || quote(is_pinned) ||"
    "   quote(model_id) || quote(created_at) || quote(updated_at), ',') FROM chats) || '|' ||"
    " (SELECT group_concat(rowid || quote(id) || quote(chat_id) || quote(role) || quote(content) ||"
    "   quote(tokens_per_sec) || quote(created_at), ',') FROM messages)";

TEST_F(SearchAsPlainFormTest, AStoreWrittenBeforeTheIndexUpgradesInPlace) {
  std::string before;
  recreate([&](sqlite3* raw) {
    ASSERT_EQ(sqlite3_exec(raw, kStoreBeforeTheIndex, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, kAllRows, -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    before = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  });
  auto all_rows = [&] {
    std::string rows;
    store().with([&](db::Database& d) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(d.handle(), kAllRows, -1, &st, nullptr);
      if (sqlite3_step(st) == SQLITE_ROW) rows = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    });
    return rows;
  };
  ASSERT_GT(before.size(), 10'000u);
  EXPECT_EQ(count("PRAGMA user_version"), 5);
  EXPECT_EQ(count("SELECT joins_upto FROM search_index_progress"), 0);
  EXPECT_EQ(all_rows(), before);

  // Until the index is built, the scan answers; writes meanwhile are kept apart from it.
  expect_as_plain(kHardQueries, "before the build");
  const db::Chat added = chat("sol añadido");
  message(added.id, "luna añadida");

  {
    db::SearchIndexBuilder builder(store(), 50);
    ASSERT_TRUE(builder.wait());
  }
  EXPECT_EQ(count("SELECT joins_upto = 9223372036854775807 FROM search_index_progress"), 1);
  // The batches commit without a sync; every other write keeps the full one.
  EXPECT_EQ(count("PRAGMA synchronous"), 2);
  expect_index_consistent();
  expect_as_plain(kHardQueries, "after the build");
  ASSERT_TRUE(db::delete_chat(store(), added.id));
  EXPECT_EQ(all_rows(), before);

  // The next start finds the version it needs and changes nothing.
  reopen();
  EXPECT_EQ(count("PRAGMA user_version"), 5);
  EXPECT_EQ(all_rows(), before);
  expect_index_consistent();
  expect_as_plain({"sol", "AÑO", "luna"}, "after a new start");
}

// Version 3's search objects, as far as the step to version 4 reads them: the unfolded
// trigram indexes, built, and their triggers by name (all six, or one short, as a file
// another program shaped may be).
std::string version_3_objects(bool every_trigger) {
  std::string sql =
      "DROP TABLE messages_fts;"
      "CREATE VIRTUAL TABLE chats_fts USING fts5(title, content='chats', tokenize='trigram', detail=none);"
      "CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', tokenize='trigram', "
      "detail=none);"
      "INSERT INTO chats_fts (chats_fts) VALUES ('rebuild');"
      "INSERT INTO messages_fts (messages_fts) VALUES ('rebuild');"
      "CREATE TRIGGER index_chats_insert AFTER INSERT ON chats BEGIN SELECT 1; END;"
      "CREATE TRIGGER index_chats_delete AFTER DELETE ON chats BEGIN SELECT 1; END;"
      "CREATE TRIGGER index_chats_update AFTER UPDATE ON chats BEGIN SELECT 1; END;"
      "CREATE TRIGGER index_messages_insert AFTER INSERT ON messages BEGIN SELECT 1; END;"
      "CREATE TRIGGER index_messages_delete AFTER DELETE ON messages BEGIN SELECT 1; END;"
      "PRAGMA user_version = 3;";
  if (every_trigger)
    sql += "CREATE TRIGGER index_messages_update AFTER UPDATE ON messages BEGIN SELECT 1; END;";
  return sql;
}

class UnfoldedStoreTest : public SearchAsPlainFormTest {
 protected:
  // A chat with accented words, its indexes built, taken back to version 3.
  void write_version_3(bool every_trigger) {
    const db::Chat c = chat("Viaje largo a Cádiz");
    for (int i = 0; i < 40; ++i)
      message(c.id, i % 3 ? "el AÑO para todos " + std::to_string(i) : "otra cosa de datos más");
    build_search_index();
    chat_id = c.id;
    sql(version_3_objects(every_trigger));
  }
  std::string chat_id;
  const std::vector<std::string> queries = {"año para", "ano para", "de datos mas", "para todos 1",
                                            "cadiz",    "AÑO",      "mas"};
};

// A store of the version before the folding gains indexes of folded texts in place: its
// rows stay, the search reads every row until they are built, then through them.
TEST_F(UnfoldedStoreTest, IsIndexedAgainInPlace) {
  write_version_3(true);
  const std::int64_t messages = count("SELECT count(*) FROM messages");
  reopen();
  EXPECT_EQ(count("PRAGMA user_version"), 5);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), messages);
  EXPECT_EQ(count("SELECT joins_upto FROM search_index_progress"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'index_%' OR name LIKE 'chats_fts%'"),
            0);
  expect_index_consistent();
  expect_as_plain(queries, "before the indexes are built again");
  message(chat_id, "año para después");
  build_search_index(7);
  EXPECT_EQ(count("SELECT joins_upto = 9223372036854775807 FROM search_index_progress"), 1);
  expect_index_consistent();
  expect_as_plain_whole_and_in_parts(queries, "indexes built again");
}

// One whose step cannot run stays as it is: its indexes hold unfolded texts, so the
// search reads every row, and the builder writes nothing into them.
TEST_F(UnfoldedStoreTest, WhoseStepFailsIsSearchedWithoutItsIndexes) {
  write_version_3(false);
  reopen();
  EXPECT_EQ(count("PRAGMA user_version"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE name = 'chats_fts'"), 1);
  message(chat_id, "año para después");
  const auto batch = db::build_search_index_batch(store(), 100);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_TRUE(batch->complete);
  EXPECT_EQ(batch->rows_indexed, 0);
  EXPECT_EQ(count("SELECT count(*) FROM search_joins_pending"), 1);
  expect_as_plain_whole_and_in_parts(queries, "version 3 kept");
}

// A store large enough for the scan to be read in parts side by side: the parts' answers
// put together are the plain form's, ties and pins across parts included.
TEST_F(SearchAsPlainFormTest, AScanInPartsGivesThePlainForm) {
  sql(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7000)
    INSERT INTO chats SELECT printf('c%05d', i), printf('Chat %d %s', i, CASE i % 9 WHEN 0 THEN 'Sol' ELSE 'x' END),
      NULL, i % 13 = 0, NULL, '2024-01-01T00:00:00+00:00', printf('2024-02-01T00:%02d:00+00:00', i % 50) FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 14000)
    INSERT INTO messages (id, chat_id, role, content, tokens_per_sec, created_at) SELECT printf('m%05d', i), printf('c%05d', 1 + i % 7000), 'user',
      CASE i % 7 WHEN 0 THEN 'el sol ' || i WHEN 1 THEN 'AÑO ' || i ELSE 'nada' END,
      NULL, printf('2024-01-%02dT10:00:00+00:00', 1 + i % 28) FROM n;)sql");
  // "so" and "ño" have no piece of three characters: the scan answers them.
  expect_as_plain({"so", "ño", "AÑ", "a", "Ñ", "%"}, "scan in parts");
  unbuild_search_index();
  expect_as_plain({"sol", "AÑO"}, "scan in parts, index not built");
}

}  // namespace
}  // namespace tesmira::testing
