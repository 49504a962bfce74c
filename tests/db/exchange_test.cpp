// Exports and imports against real store files: the JSON document survives a trip
// through an empty store byte for byte, a bad file adds nothing and names its problem,
// and another service's conversations.json (plain or in a .zip) arrives as chats.
#include <zip.h>

#include <fstream>
#include <random>
#include <sstream>

#include "common/files.h"
#include "common/read_source.h"
#include "db/store_fixture.h"

namespace tesmira::testing {
namespace {

// Appends the pieces in the order the exporter hands them out, so the result is the whole document
// as one string, ready for a byte comparison. ASSERT macros need a void function, so a failure is
// recorded with ADD_FAILURE and whatever had been written up to then is returned.
std::string export_all(db::SharedDatabase& store) {
  std::string out;
  auto r = db::export_all_json(store, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  if (!r) ADD_FAILURE() << r.error();
  return out;
}

// Reads the text through a stream, as the importer expects. With the default nullptr the progress
// callback still runs but drops its reports; a caller that wants them passes a vector, which is
// filled in the order they arrive.
Result<db::ImportSummary> import_text(db::SharedDatabase& store, const std::string& text,
                                      std::vector<db::ImportProgress>* reports = nullptr) {
  std::istringstream in(text);
  return db::import_chats(store, in, [&](const db::ImportProgress& p) {
    if (reports) reports->push_back(p);
  });
}

// A second store, empty, as a fresh data folder has it.
class OtherStore {
 public:
  // A constructor cannot use ASSERT, so a store that fails to open throws; the test stops there
  // instead of going on to dereference a null store_.
  OtherStore() {
    auto opened = db::init_db(dir_ / "tesmira.db");
    if (!opened) throw std::runtime_error(opened.error());
    store_ = std::make_unique<db::SharedDatabase>(std::move(opened).value());
  }
  db::SharedDatabase& store() { return *store_; }

 private:
  // Declared before store_ so that it is destroyed after it: members go in reverse order, and the
  // database object has to be gone before its folder is.
  TempDir dir_;
  std::unique_ptr<db::SharedDatabase> store_;
};

// Several tests rely on the exact contents of fill(): 3 chats, 2 folders and 6 messages, 5 of them
// in the pinned chat. They also look for its literal texts, such as "Eres breve.", "Trabajo" and
// "separador", so a change to fill() means changing the expected summaries and replaced strings
// too. An ASSERT that fails inside fill() leaves only fill(), not the test that called it.
class ExchangeTest : public StoreTest {
 protected:
  // Folders, a pinned chat in a folder, texts that JSON must escape, code and a table,
  // numbers that do not print short, equal stamps (kept in order by rowid), a chat
  // without messages.
  void fill() {
    auto work = db::create_folder(store(), "Trabajo");
    auto home = db::create_folder(store(), "Casa \"nueva\"");
    ASSERT_TRUE(work && home);
    // The only chat that sits in a folder, so it is the one whose folder reference breaks when a
    // test empties the folder list. Its pin also puts it first in list_chats, where another test
    // picks it up.
    const db::Chat a = chat("Plan de \"lanzamiento\" / fase 1");
    ASSERT_TRUE(db::move_chat_to_folder(store(), a.id, work->id));
    ASSERT_TRUE(db::toggle_pin_chat(store(), a.id, true));
    ASSERT_TRUE(db::update_chat_model(store(), a.id, "qwen2.5-7b-instruct"));
    message(a.id, "¿Me das una tabla?\n\tcon tabulador y emoji 🎉");
    // As a double, 0.1 + 0.2 is 0.30000000000000004. Printed with fewer than 17 significant digits
    // it would read back as another number, and both the second export and the message comparison
    // would differ.
    ASSERT_TRUE(db::add_message(store(), a.id, "assistant",
                                "| a | b |\n|---|---|\n| 1 | 2 |\n\n```cpp\nint main() { return 0; }\n```",
                                0.1 + 0.2));
    // While hold is set both messages get the same stamp, so time alone cannot order them, and an
    // import that lost the stored order would swap them unnoticed without this pair.
    clock().hold = true;
    message(a.id, "mismo instante, primero");
    message(a.id, "mismo instante, segundo");
    clock().hold = false;
    ASSERT_TRUE(db::add_message(store(), a.id, "system", "Eres breve.", 42.0));
    const db::Chat b = chat("Sin carpeta");
    // U+2028 is a line separator to Unicode but an ordinary character inside a JSON string. The
    // word "separador" occurs in this message alone, which the search test counts on.
    ASSERT_TRUE(db::add_message(store(), b.id, "assistant", "Respuesta\u2028con separador", 1e-7));
    chat("Vacío");
  }
};

// Comparing two exports checks writer and reader together: whatever the import lost or altered
// makes the second document differ. The rows are compared as well, because a field that neither
// export wrote would leave the bytes equal.
TEST_F(ExchangeTest, EverythingExportedImportedIntoAnEmptyStoreExportsTheSameBytes) {
  fill();
  const std::string first = export_all(store());
  OtherStore fresh;
  std::vector<db::ImportProgress> reports;
  auto imported = import_text(fresh.store(), first, &reports);
  ASSERT_TRUE(imported) << imported.error();
  // In order: chats added, chats already there, folders added, messages added, messages skipped.
  // The 6 messages are 5 from the first chat and 1 from the second; the third has none but still
  // counts as a chat.
  EXPECT_EQ(*imported, (db::ImportSummary{3, 0, 2, 6, 0}));
  EXPECT_EQ(export_all(fresh.store()), first);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().chats_done, 3);
  EXPECT_EQ(reports.back().chats_total, 3);

  // The list and the chats read back as they were stored.
  auto before = db::list_chats(store());
  auto after = db::list_chats(fresh.store());
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*after, *before);
  // The import keeps the chat ids, so one id finds the original in the first store and its copy in
  // the second.
  for (const auto& c : *before) {
    auto original = db::get_chat_messages(store(), c.id);
    auto copy = db::get_chat_messages(fresh.store(), c.id);
    ASSERT_TRUE(original && copy);
    EXPECT_EQ(*copy, *original);
  }

  // Once more: every chat is there already, nothing is added.
  auto again = import_text(fresh.store(), first);
  ASSERT_TRUE(again) << again.error();
  // A chat that exists is counted and passed over whole, so neither its messages nor its folder
  // add to the totals and only the second number is not 0.
  EXPECT_EQ(*again, (db::ImportSummary{0, 3, 0, 0, 0}));
  EXPECT_EQ(db::import_summary_text(*again), "Se importaron 0 chats (3 ya existían).");
  EXPECT_EQ(export_all(fresh.store()), first);
}

// Versions side by side, the one shown, and a version shown off the newest: every one
// and each choice come back; rows an older build wrote are kept where they read.
TEST_F(ExchangeTest, EveryVersionAndWhatIsShownSurviveTheTrip) {
  const db::Chat c = chat("Versiones");
  // Writes below the level of add_message, because only this call takes a Placement. std::get
  // throws if the insert gave back anything but a message, which ends the test at the bad step.
  auto put = [&](const std::string& role, const std::string& content, const db::Placement& place) {
    auto r = store().with([&](db::Database& d) {
      return db::insert_message_and_touch(d, c.id, role, content, std::nullopt, place);
    });
    return std::get<db::Message>(*r);
  };
  // An empty Placement continues the path being shown, while under(id) starts another version
  // beside the replies that message already has. So "otra respuesta" becomes version 2 of a1,
  // "sigue" follows it, and under(std::nullopt) makes u1b a second version of the opening message
  // u1.
  const db::Message u1 = put("user", "pregunta", {});
  const db::Message a1 = put("assistant", "respuesta", db::Placement::under(u1.id));
  put("assistant", "otra respuesta", db::Placement::under(u1.id));
  put("user", "sigue", {});
  const db::Message u1b = put("user", "pregunta editada", db::Placement::under(std::nullopt));
  put("assistant", "a la editada", db::Placement::under(u1b.id));
  // Versions count from 1. After the inserts the edited question is the one shown, so the first
  // call goes back to u1 and the second to a1, leaving the newest version hidden at both forks.
  ASSERT_TRUE(db::choose_message_version(store(), u1.id, 1));
  ASSERT_TRUE(db::choose_message_version(store(), a1.id, 1));
  // The column list leaves out the tree's columns, so this row has no place in the tree. It is
  // read after a1, the end of the path now shown.
  sql("INSERT INTO messages (id, chat_id, role, content, tokens_per_sec, created_at) VALUES "
      "('older', '" +
      c.id + "', 'user', 'de una versión anterior', NULL, '2030-01-01T00:00:00+00:00')");
  // The path is u1, a1 and the older row. "sigue" is absent because it hangs from the answer that
  // is not chosen.
  const auto shown = *db::get_chat_messages(store(), c.id);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1].id, a1.id);
  EXPECT_EQ(shown.back().id, "older");

  const std::string first = export_all(store());
  OtherStore fresh;
  auto imported = import_text(fresh.store(), first);
  ASSERT_TRUE(imported) << imported.error();
  // 6 messages from put() and the older row: hidden versions are exported and counted like the
  // shown ones.
  EXPECT_EQ(imported->messages_added, 7);
  EXPECT_EQ(*db::get_chat_messages(fresh.store(), c.id), shown);
  EXPECT_EQ(export_all(fresh.store()), first);
  // Choosing in the new store shows that the branches themselves came across and not just the
  // visible path: version 2 of a1 leads on to "sigue", and version 2 of u1 to the answer of the
  // edited question.
  auto other = db::choose_message_version(fresh.store(), a1.id, 2);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->back().content, "sigue");
  EXPECT_EQ(db::choose_message_version(fresh.store(), u1.id, 2)->back().content, "a la editada");
}

// A file of the first version of the format, before the tree: each chat one path.
TEST_F(ExchangeTest, AFileOfTheFirstVersionImportsEachChatAsOnePath) {
  // The messages here have neither parentId nor chosen, which a version 2 file must have. Their
  // order in the array is all there is to build the path from.
  const std::string doc =
      "{\"format\":\"tesmira-chats\",\"version\":1,\"counts\":{\"folders\":0,\"chats\":1,\"messages\":2},\n"
      "\"folders\":[],\n\"chats\":[\n"
      "{\"id\":\"c1\",\"title\":\"Antiguo\",\"folderId\":null,\"isPinned\":false,\"modelId\":null,"
      "\"createdAt\":\"2024-05-01T10:00:00+00:00\",\"updatedAt\":\"2024-05-01T10:00:03+00:00\",\"messages\":["
      "\n"
      "{\"id\":\"m1\",\"role\":\"user\",\"content\":\"hola\",\"tokensPerSec\":null,\"createdAt\":\"2024-05-"
      "01T10:00:02+00:00\"},\n"
      "{\"id\":\"m2\",\"role\":\"assistant\",\"content\":\"qué tal\",\"tokensPerSec\":4.5,\"createdAt\":"
      "\"2024-05-01T10:00:03+00:00\"}\n]}\n]}\n";
  auto imported = import_text(store(), doc);
  ASSERT_TRUE(imported) << imported.error();
  auto path = db::get_chat_messages(store(), "c1");
  ASSERT_TRUE(path);
  ASSERT_EQ(path->size(), 2u);
  EXPECT_EQ((*path)[0].content, "hola");
  EXPECT_EQ((*path)[1].version_count, 1);
  // The export uses the current format whatever the import read, so m2 now carries the parent that
  // its position implied, m1, and is marked as chosen.
  const std::string again = export_all(store());
  EXPECT_NE(again.find("\"id\":\"m2\",\"role\":\"assistant\",\"content\":\"qué tal\",\"tokensPerSec\":4.5,"
                       "\"createdAt\":\"2024-05-01T10:00:03+00:00\",\"parentId\":\"m1\",\"chosen\":true}"),
            std::string::npos)
      << again;
}

TEST_F(ExchangeTest, ImportedRowsReachTheSearchThroughTheBackgroundBuild) {
  fill();
  const std::string doc = export_all(store());
  // Without the delete the import would find every chat already there and add no rows. Building
  // the index on the emptied store first means that a later hit can only come from what was
  // imported.
  sql("DELETE FROM chats; DELETE FROM folders;");
  build_search_index();
  ASSERT_TRUE(import_text(store(), doc));
  // The imported rows are searchable only once this build has run, so it has to stand between the
  // import and the search.
  build_search_index();
  expect_index_consistent();
  auto found = db::search_chats(store(), "separador");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().chat.title, "Sin carpeta");
}

TEST_F(ExchangeTest, OneChatAsJsonCarriesItsFolderAndImportsAlone) {
  fill();
  // The pinned chat leads the list, and it is the one with a folder and 5 messages, as the summary
  // below expects.
  const db::Chat pinned = db::list_chats(store())->front();
  std::string doc;
  ASSERT_TRUE(db::export_chat_json(store(), pinned.id, [&](std::string_view p) {
    doc += p;
    return true;
  }));
  OtherStore fresh;
  auto imported = import_text(fresh.store(), doc);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, (db::ImportSummary{1, 0, 1, 5, 0}));
  EXPECT_EQ(*db::get_chat(fresh.store(), pinned.id), pinned);
  // The folder "Casa" would sort before "Trabajo", so finding "Trabajo" in front also shows that
  // the chat's export took along no folder but its own.
  EXPECT_EQ(db::list_folders(fresh.store())->front().name, "Trabajo");
}

// Each bad file gets its own text and leaves the store as it was.
TEST_F(ExchangeTest, AFileThatIsNotAValidExportAddsNothingAndNamesItsFirstProblem) {
  fill();
  const std::string good = export_all(store());
  OtherStore target;
  // The target already holds a chat, so the comparison with before catches an import that removes
  // or changes rows as well as one that leaves some behind.
  ASSERT_TRUE(db::create_chat(target.store(), "Ya estaba", std::nullopt, std::nullopt));
  const std::string before = export_all(target.store());

  // Changes the first occurrence only, so each case has one fault in an otherwise good document. A
  // text that is no longer in the export is reported by EXPECT_NE; otherwise the case would
  // silently import the good file.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  // Keeps everything up to and including the 11 characters of "folders":[ and resumes at the
  // closing bracket, which leaves an empty list. The counts still say 2 folders, yet the expected
  // text is about the chat's missing folder, the problem met first.
  const std::string without_folders =
      good.substr(0, good.find("\"folders\":[") + 11) + good.substr(good.find("],\n\"chats\""));
  // The fixed seed gives the same 1 MiB on every run. The first byte is then set to 0x8f, which
  // can start neither a JSON value nor a UTF-8 character, so the outcome does not hang on what the
  // generator put there.
  std::mt19937 rng(7);
  std::string garbage(1 << 20, '\0');
  for (auto& c : garbage) c = static_cast<char>(rng());
  garbage[0] = '\x8f';
  // The text in says is a fragment of the message, chosen to tell one fault from another.
  // "Trab\xff" is split from "ajo" because a hex escape takes in every hex digit after it, the a
  // included. In the nesting case 200 brackets pass the limit of 128, and the added "x" key takes
  // over the old counts value so that the syntax stays valid.
  const struct {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"empty", "", "está vacío"},
      {"cut in the middle of a message", good.substr(0, good.size() * 2 / 3), "se corta en el byte"},
      {"cut after the last chat", good.substr(0, good.size() - 4), "se corta en el byte"},
      {"garbage", garbage, "no es JSON"},
      {"text", "hola, esto es texto", "no es JSON"},
      {"a JSON of another shape", R"({"usuarios":[{"nombre":"Ana"}]})", "le falta el campo «format»"},
      {"a JSON scalar", "\"hola\"", "no es un objeto ni una lista"},
      {"a list of numbers", "[1, 2, 3]", "la conversación 1 no es un objeto"},
      {"another format", replaced("\"tesmira-chats\"", "\"otra-app\""), "«otra-app»"},
      {"a later version", replaced("\"version\":2", "\"version\":3"), "versión 3"},
      {"a parent that is no message of the chat", replaced("\"parentId\":null", "\"parentId\":\"nadie\""),
       "«nadie», que no es ningún mensaje de ese chat"},
      {"a message without its place", replaced(",\"chosen\":true", ""), "no tiene todos sus campos"},
      {"a place of the wrong type", replaced("\"chosen\":true", "\"chosen\":1"), "«chosen»"},
      {"an unknown role", replaced("\"role\":\"system\"", "\"role\":\"narrador\""), "«narrador»"},
      {"a message without its content", replaced("\"content\":\"Eres breve.\",", ""),
       "no tiene todos sus campos"},
      {"a chat field of the wrong type", replaced("\"isPinned\":true", "\"isPinned\":\"sí\""), "«isPinned»"},
      {"a bad time", replaced("\"createdAt\":\"2024", "\"createdAt\":\"ayer 2024"), "no es una fecha válida"},
      {"an unknown key", replaced("\"isPinned\":true", "\"isPinned\":true,\"color\":\"rojo\""), "«color»"},
      {"a folder that is not there", without_folders, "que no aparece en el archivo"},
      {"counts that do not match", replaced("\"chats\":3", "\"chats\":4"), "dice tener 4 chats y tiene 3"},
      {"data after the end", good + "{}", "datos de más"},
      {"invalid UTF-8",
       replaced("Trabajo",
                "Trab\xff"
                "ajo"),
       "UTF-8"},
      {"nested too deep",
       replaced("\"counts\":", "\"counts\":" + std::string(200, '[') + std::string(200, ']') + ",\"x\":"),
       "128 niveles"},
  };
  // The target is shared by all cases, so a file that left something behind would also upset the
  // cases after it. rfind with position 0 matches only at the start, which makes it a prefix
  // check.
  for (const auto& c : cases) {
    auto r = import_text(target.store(), c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(r.error().rfind("El archivo no es una exportación válida: ", 0), 0u) << r.error();
    EXPECT_EQ(export_all(target.store()), before) << c.name;
  }
}

TEST_F(ExchangeTest, MarkdownReadsAsPlainText) {
  const db::Chat c = chat("Tabla y código");
  message(c.id, "Dame un ejemplo");
  ASSERT_TRUE(db::add_message(store(), c.id, "assistant",
                              "Claro:\n\n| x | y |\n|---|---|\n| 1 | 2 |\n\n```python\nprint(1)\n```\n",
                              12.5));
  // The fence is left open on purpose, as in an answer cut short. The export has to close it, or
  // the rest of the document would read as code. Having no speed, this answer also gets no
  // tokens/s line.
  ASSERT_TRUE(db::add_message(store(), c.id, "assistant", "Cortado:\n```js\nlet a", std::nullopt));
  std::string md;
  ASSERT_TRUE(db::export_chat_markdown(store(), c.id, [&](std::string_view p) {
    md += p;
    return true;
  }));
  EXPECT_EQ(md,
            "# Tabla y código\n"
            "\n## Tú\n\nDame un ejemplo\n"
            "\n## Asistente\n\nClaro:\n\n| x | y |\n|---|---|\n| 1 | 2 |\n\n```python\nprint(1)\n```\n"
            "\n*12.5 tokens/s*\n"
            "\n## Asistente\n\nCortado:\n```js\nlet a\n```\n");
  auto missing = db::export_chat_markdown(store(), "no-existe", [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No se encontró la conversación solicitada.");
}

// Each forbidden character becomes one underscore, while blanks and dots at the ends are dropped,
// so "..." has nothing left and falls back to "Chat". The long title has 200 ASCII letters and
// then a two-byte ñ: the cut keeps the 200 and drops the ñ whole, never half of it.
TEST(ExportFileName, KeepsTheTitleAndReplacesWhatAFileNameCannotHold) {
  const struct {
    std::string title, expected;
  } cases[] = {
      {"Plan de viaje", "Plan de viaje.md"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j.md"},
      {"  ..oculto  ", "oculto.md"},
      {"...", "Chat.md"},
      {"línea\nnueva\t", "línea_nueva.md"},
      {std::string(150, 'a') + std::string(50, 'n') + "ñ",
       std::string(150, 'a') + std::string(50, 'n') + ".md"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::export_file_name(c.title, "md"), c.expected) << c.title;
}

// ---- Another service's export ------------------------------------------------------

std::string fixture() {
  auto text = read_file(std::filesystem::path(TESMIRA_FIXTURES_DIR) / "other-service" / "conversations.json");
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

// Shared by the plain and the .zip import, so both are held to the same result. It returns void
// because ASSERT needs that; a failure ends this helper, and the caller goes on.
void expect_fixture_chats(db::SharedDatabase& store) {
  auto tortilla = db::get_chat(store, "conv-0001");
  ASSERT_TRUE(tortilla) << tortilla.error();
  EXPECT_EQ(tortilla->title, "Receta de tortilla");
  EXPECT_EQ(tortilla->created_at, "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(tortilla->updated_at, "2023-11-14T22:23:20.500+00:00");
  EXPECT_EQ(tortilla->model_id, std::nullopt);
  std::vector<std::pair<std::string, std::string>> seen;
  auto messages = db::get_chat_messages(store, "conv-0001");
  ASSERT_TRUE(messages);
  for (const auto& m : *messages) seen.emplace_back(m.role, m.content);
  // The current branch only: the regenerated answer's first version is not on it.
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{
                {"user", "¿Cómo hago una tortilla de patatas?"},
                {"assistant",
                 "Necesitas:\n\n| ingrediente | cantidad |\n|---|---|\n| huevos | 6 |\n| patatas | 4 |"},
                {"user", "¿Y esta foto?"},
                {"assistant", "```python\nprint(\"hola\")\n```"}}));
  auto code = db::get_chat_messages(store, "conv-0002");
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size(), 2u);
  EXPECT_EQ((*code)[1].content, "Son 4.");
  // A message without a time takes the one before it.
  EXPECT_EQ((*code)[1].created_at, (*code)[0].created_at);
}

TEST_F(ExchangeTest, AnotherServicesConversationsArriveOnTheirCurrentBranch) {
  auto imported = import_text(store(), fixture());
  ASSERT_TRUE(imported) << imported.error();
  // The 6 messages are 4 from the first conversation and 2 from the second. The 3 skipped ones
  // appear in the summary text only as a second sentence, which the earlier summary with 0 skipped
  // does not have.
  EXPECT_EQ(*imported, (db::ImportSummary{2, 0, 0, 6, 3}));
  EXPECT_EQ(db::import_summary_text(*imported),
            "Se importaron 2 chats (0 ya existían). Se omitieron 3 mensajes que no eran texto.");
  expect_fixture_chats(store());
  auto again = import_text(store(), fixture());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chats_existing, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 6);
}

// A .zip as the service hands it out: the document inside a folder, beside other files.
std::filesystem::path write_zip(const std::filesystem::path& dir,
                                const std::vector<std::pair<std::string, std::string>>& entries) {
  // The name is the same on each call and ZIP_TRUNCATE discards what was there, so a second call
  // in one folder replaces the first archive.
  const auto path = dir / "export.zip";
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& [name, bytes] : entries) {
    // The last argument 0 leaves the bytes with the caller: libzip does not copy them and reads
    // them only in zip_close. The strings in entries must therefore stay alive and unchanged until
    // then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error("zip_file_add");
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return path;
}

TEST_F(ExchangeTest, AZipIsReadThroughTheConversationsItHolds) {
  TempDir dir;
  const std::string doc = fixture();
  const auto zip =
      write_zip(dir.path(), {{"chat.html", "<html></html>"}, {"export/conversations.json", doc}});
  auto source = open_read_source(zip, "conversations.json");
  ASSERT_TRUE(source) << source.error();
  // The stream only borrows the buffer, so source has to outlive it. The null callback means that
  // nobody wants progress.
  std::istream in(source->get());
  auto imported = db::import_chats(store(), in, nullptr);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->chats_added, 2);
  // Both figures count the bytes of the document once unpacked, not the size of the archive, so
  // they meet at doc.size() when everything has been read.
  EXPECT_EQ((*source)->total(), doc.size());
  EXPECT_EQ((*source)->consumed(), doc.size());
  expect_fixture_chats(store());

  const auto without = write_zip(dir.path(), {{"chat.html", "<html></html>"}});
  auto missing = open_read_source(without, "conversations.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "El archivo .zip export.zip no contiene conversations.json.");

  // The first four bytes are the signature of a ZIP entry, but no central directory follows, so
  // the archive cannot be opened. The error has to speak of damage and not of a missing
  // conversations.json.
  std::string broken = "PK\x03\x04" + std::string(5000, 'x');
  ASSERT_TRUE(write_file_atomic(dir.path() / "roto.zip", broken));
  auto damaged = open_read_source(dir.path() / "roto.zip", "conversations.json");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().rfind("El archivo .zip está dañado", 0), 0u) << damaged.error();
}

}  // namespace
}  // namespace tesmira::testing
