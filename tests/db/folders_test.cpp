#include <gtest/gtest.h>

#include "db/store_fixture.h"

namespace tesmira::testing {
namespace {

class FoldersTest : public StoreTest {};

const std::string kEmptyName = "El nombre de la carpeta no puede estar vacío.";

std::vector<std::string> names(const std::vector<db::Folder>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) out.push_back(f.name);
  return out;
}

TEST_F(FoldersTest, NamesAreTrimmedAndBlankOnesRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\u00a0\u2000\u3000", std::nullopt},
      {"  Recetas  ", "Recetas"},
      {"\u2003Viajes a Perú\n", "Viajes a Perú"},
      {"Dos  espacios", "Dos  espacios"},
      {"x'); DELETE FROM folders; --", "x'); DELETE FROM folders; --"},
      {"Recetas", "Recetas"},  // names need not be unique
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = db::create_folder(store(), c.name);
    if (!c.stored) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error(), kEmptyName);
      continue;
    }
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->name, *c.stored);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 5);
}

TEST_F(FoldersTest, ListFoldsAsciiCaseOnly) {
  for (const char* n : {"zeta", "ñandú", "beta", "Ábaco", "Alfa", "_guion", "10 notas"})
    ASSERT_TRUE(db::create_folder(store(), n));
  // NOCASE folds A-Z only; other letters compare by their UTF-8 bytes, after every ASCII one.
  EXPECT_EQ(names(*db::list_folders(store())),
            (std::vector<std::string>{"10 notas", "_guion", "Alfa", "beta", "zeta", "Ábaco", "ñandú"}));
}

TEST_F(FoldersTest, NamesDifferingOnlyInAsciiCaseSortTogether) {
  for (const char* n : {"b", "BETA", "a", "beta", "C"}) ASSERT_TRUE(db::create_folder(store(), n));
  auto list = names(*db::list_folders(store()));
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], "a");
  EXPECT_EQ(list[1], "b");
  EXPECT_EQ(std::set<std::string>({list[2], list[3]}), std::set<std::string>({"beta", "BETA"}));
  EXPECT_EQ(list[4], "C");
}

TEST_F(FoldersTest, Rename) {
  auto f = db::create_folder(store(), "Viejo");
  ASSERT_TRUE(f);
  struct Case {
    std::string id;
    std::string name;
    std::string expected;  // the stored name, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {f->id, "  Nuevo\t", "Nuevo", true},
      {f->id, " ", kEmptyName, false},
      {"no-existe", " ", kEmptyName, false},
      {"no-existe", "Otro", "No se encontró la carpeta indicada.", false},
      {f->id, "Ünico \"final\"", "Ünico \"final\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.name);
    auto r = db::rename_folder(store(), c.id, c.name);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // A folder has no modification time.
    EXPECT_EQ(*r, (db::Folder{f->id, c.expected, f->created_at}));
    EXPECT_EQ(*db::list_folders(store()), std::vector<db::Folder>{*r});
  }
}

TEST_F(FoldersTest, DeletingAFolderKeepsItsChatsOutsideAnyFolder) {
  auto f = db::create_folder(store(), "F");
  auto other = db::create_folder(store(), "G");
  auto in = db::create_chat(store(), "dentro", f->id, std::nullopt);
  auto elsewhere = db::create_chat(store(), "en otra", other->id, std::nullopt);
  ASSERT_TRUE(in && elsewhere);
  message(in->id, "se queda");
  const db::Chat before = reread(in->id);

  ASSERT_TRUE(db::delete_folder(store(), f->id));
  ASSERT_TRUE(db::delete_folder(store(), f->id));
  ASSERT_TRUE(db::delete_folder(store(), "nunca-existió"));

  db::Chat expected = before;
  expected.folder_id = std::nullopt;  // updatedAt unchanged
  EXPECT_EQ(reread(in->id), expected);
  EXPECT_EQ(reread(elsewhere->id), *elsewhere);
  EXPECT_EQ(db::get_chat_messages(store(), in->id)->size(), 1u);
  EXPECT_EQ(*db::list_folders(store()), std::vector<db::Folder>{*other});
}

}  // namespace
}  // namespace tesmira::testing
