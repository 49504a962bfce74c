#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "support/app_process.h"

namespace tesmira::catalog {
namespace {

using testing::TempDir;
using testing::write_text;

// One complete, valid entry of an override document.
Json override_entry(const std::string& id) {
  return Json{{"id", id},
              {"name", "Modelo " + id},
              {"description", "Una frase."},
              {"tags", Json::array({"Prueba"})},
              {"filename", id + ".gguf"},
              {"downloadUrl", "https://huggingface.co/acme/" + id + "/resolve/main/" + id + ".gguf"},
              {"sizeBytes", 1000},
              {"estimatedRamGB", 1.5},
              {"quantization", "Q4_K_M"}};
}

std::string document_with(const Json& entry) {
  return to_compact(Json{{"version", "9"}, {"models", Json::array({entry})}});
}

std::vector<std::string> raw_ids(const CatalogSources& s) {
  auto r = load_catalog(s, CatalogUse::Views);
  EXPECT_TRUE(r.ok()) << r.error();
  std::vector<std::string> ids;
  if (r)
    for (const auto& e : *r) ids.push_back(e.id);
  return ids;
}

std::vector<std::string> ref_ids(const CatalogSources& s) {
  auto r = load_catalog(s, CatalogUse::Models);
  EXPECT_TRUE(r.ok()) << r.error();
  std::vector<std::string> ids;
  if (r)
    for (const auto& e : *r) ids.push_back(e.id);
  return ids;
}

const std::vector<std::string> kBuiltinIds = {
    "dolphin-3.0-llama-3.2-1b-q8",       "dolphin-3.0-llama-3.2-3b-q4",
    "dolphin-3.0-llama-3.2-3b-q8",       "llama-3.1-8b-abliterated-q4",
    "dolphin-3.0-llama-3.1-8b-q5",       "neural-daredevil-8b-abliterated-q6",
    "dolphin-3.0-llama-3.1-8b-q8",       "dolphin-2.9.3-mistral-nemo-12b-q4",
    "dolphin-2.9.3-mistral-nemo-12b-q6", "dolphin-2.9.3-mistral-nemo-12b-q8",
    "gemma-2-27b-abliterated-q4",        "gemma-2-27b-abliterated-q5",
    "dolphin-2.9.1-yi-1.5-34b-q4",       "dolphin-2.9.1-yi-1.5-34b-q5",
    "dolphin-2.9.1-yi-1.5-34b-q6",       "dolphin-2.9-llama-3-70b-q4",
};

TEST(BuiltinCatalog, HoldsTheSixteenModelsInOrder) {
  struct Row {
    std::string id, name, filename;
    std::uint64_t size;
    double ram;
    std::string quant;
    std::vector<std::string> tags;
  };
  const std::vector<Row> rows = {
      {"dolphin-3.0-llama-3.2-1b-q8",
       "Dolphin 3.0 · Llama 3.2 1B",
       "Dolphin3.0-Llama3.2-1B-Q8_0.gguf",
       1321000000,
       2.1,
       "Q8_0",
       {"Dolphin", "Sin censura", "Ultrarrápido"}},
      {"dolphin-3.0-llama-3.2-3b-q4",
       "Dolphin 3.0 · Llama 3.2 3B",
       "Dolphin3.0-Llama3.2-3B-Q4_K_M.gguf",
       2020000000,
       3.2,
       "Q4_K_M",
       {"Dolphin", "Sin censura", "Ligero"}},
      {"dolphin-3.0-llama-3.2-3b-q8",
       "Dolphin 3.0 · Llama 3.2 3B (Alta precisión)",
       "Dolphin3.0-Llama3.2-3B-Q8_0.gguf",
       3420000000,
       4.6,
       "Q8_0",
       {"Dolphin", "Sin censura", "Q8 Alta fidelidad"}},
      {"llama-3.1-8b-abliterated-q4",
       "Llama 3.1 8B · Abliterated",
       "Meta-Llama-3.1-8B-Instruct-abliterated-Q4_K_M.gguf",
       4920000000,
       5.5,
       "Q4_K_M",
       {"Abliterated", "Sin censura", "8B"}},
      {"dolphin-3.0-llama-3.1-8b-q5",
       "Dolphin 3.0 · Llama 3.1 8B",
       "Dolphin3.0-Llama3.1-8B-Q5_K_M.gguf",
       5730000000,
       7.2,
       "Q5_K_M",
       {"Dolphin", "Sin censura", "Equilibrado"}},
      {"neural-daredevil-8b-abliterated-q6",
       "NeuralDaredevil 8B · Abliterated",
       "NeuralDaredevil-8B-abliterated-Q6_K.gguf",
       6600000000,
       8.4,
       "Q6_K",
       {"Abliterated", "Sin censura", "Creativo"}},
      {"dolphin-3.0-llama-3.1-8b-q8",
       "Dolphin 3.0 · Llama 3.1 8B (Q8)",
       "Dolphin3.0-Llama3.1-8B-Q8_0.gguf",
       8540000000,
       9.8,
       "Q8_0",
       {"Dolphin", "Sin censura", "Q8 Alta fidelidad"}},
      {"dolphin-2.9.3-mistral-nemo-12b-q4",
       "Dolphin 2.9.3 · Mistral Nemo 12B",
       "dolphin-2.9.3-mistral-nemo-12b-Q4_K_M.gguf",
       7480000000,
       10.6,
       "Q4_K_M",
       {"Dolphin", "Sin censura", "Multilingüe 12B"}},
      {"dolphin-2.9.3-mistral-nemo-12b-q6",
       "Dolphin 2.9.3 · Mistral Nemo 12B (Q6)",
       "dolphin-2.9.3-mistral-nemo-12b-Q6_K.gguf",
       10100000000,
       12.4,
       "Q6_K",
       {"Dolphin", "Sin censura", "Alta precisión"}},
      {"dolphin-2.9.3-mistral-nemo-12b-q8",
       "Dolphin 2.9.3 · Mistral Nemo 12B (Q8)",
       "dolphin-2.9.3-mistral-nemo-12b-Q8_0.gguf",
       13020000000,
       15.4,
       "Q8_0",
       {"Dolphin", "Sin censura", "Q8 Máxima fidelidad"}},
      {"gemma-2-27b-abliterated-q4",
       "Gemma 2 27B · Abliterated",
       "gemma-2-27b-it-abliterated-Q4_K_M.gguf",
       16650000000,
       19.2,
       "Q4_K_M",
       {"Abliterated", "Sin censura", "27B Avanzado"}},
      {"gemma-2-27b-abliterated-q5",
       "Gemma 2 27B · Abliterated (Q5)",
       "gemma-2-27b-it-abliterated-Q5_K_M.gguf",
       19240000000,
       22.2,
       "Q5_K_M",
       {"Abliterated", "Sin censura", "27B Alta precisión"}},
      {"dolphin-2.9.1-yi-1.5-34b-q4",
       "Dolphin 2.9.1 · Yi 1.5 34B",
       "dolphin-2.9.1-yi-1.5-34b-Q4_K_M.gguf",
       20720000000,
       23.5,
       "Q4_K_M",
       {"Dolphin", "Sin censura", "34B Gran escala"}},
      {"dolphin-2.9.1-yi-1.5-34b-q5",
       "Dolphin 2.9.1 · Yi 1.5 34B (Q5)",
       "dolphin-2.9.1-yi-1.5-34b-Q5_K_M.gguf",
       24360000000,
       27.8,
       "Q5_K_M",
       {"Dolphin", "Sin censura", "34B Q5"}},
      {"dolphin-2.9.1-yi-1.5-34b-q6",
       "Dolphin 2.9.1 · Yi 1.5 34B (Q6)",
       "dolphin-2.9.1-yi-1.5-34b-Q6_K.gguf",
       28200000000,
       32.5,
       "Q6_K",
       {"Dolphin", "Sin censura", "34B Alta fidelidad"}},
      {"dolphin-2.9-llama-3-70b-q4",
       "Dolphin 2.9 · Llama 3 70B",
       "dolphin-2.9-llama3-70b-Q4_K_M.gguf",
       42520000000,
       46.5,
       "Q4_K_M",
       {"Dolphin", "Sin censura", "70B Extremo"}},
  };

  auto raw = load_catalog(CatalogSources{}, CatalogUse::Views);
  ASSERT_TRUE(raw.ok()) << raw.error();
  auto refs = load_catalog(CatalogSources{}, CatalogUse::Models);
  ASSERT_TRUE(refs.ok()) << refs.error();
  ASSERT_EQ(raw->size(), rows.size());
  ASSERT_EQ(refs->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.id);
    const CatalogEntry& e = (*raw)[i];
    EXPECT_EQ(e.id, row.id);
    EXPECT_EQ(e.name, row.name);
    EXPECT_EQ(e.filename, row.filename);
    EXPECT_EQ(e.size_bytes, row.size);
    EXPECT_EQ(e.estimated_ram_gb, row.ram);
    EXPECT_EQ(e.quantization, row.quant);
    EXPECT_EQ(e.tags, row.tags);
    EXPECT_FALSE(e.description.empty());

    const CatalogEntry& r = (*refs)[i];
    EXPECT_EQ(r.id, e.id);
    EXPECT_EQ(r.name, e.name);
    EXPECT_EQ(r.filename, e.filename);
    EXPECT_EQ(r.download_url, e.download_url);
    EXPECT_EQ(r.size_bytes, e.size_bytes);
    EXPECT_EQ(r.estimated_ram_gb, e.estimated_ram_gb);
    EXPECT_EQ(r.quantization, e.quantization);
  }
  EXPECT_EQ((*raw)[0].description,
            "Ultraligero e instantáneo. Ideal para respuestas rápidas con consumo mínimo de memoria.");
  EXPECT_EQ(
      (*raw)[15].description,
      "El buque insignia de 70 mil millones de parámetros sin censura para Macs con 64 GB o más de RAM.");
}

TEST(BuiltinCatalog, UrlsAreHuggingFaceFilesNamedLikeTheEntryAndPassTheSafetyRule) {
  auto raw = load_catalog(CatalogSources{}, CatalogUse::Views);
  ASSERT_TRUE(raw.ok()) << raw.error();
  const std::string prefix = "https://huggingface.co/";
  for (const auto& e : *raw) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(unusable_entry_reason(e.filename, e.download_url), std::nullopt);
    ASSERT_EQ(e.download_url.rfind(prefix, 0), 0u) << e.download_url;
    // <account>/<repository>/resolve/main/<filename>
    std::vector<std::string> segments;
    std::string rest = e.download_url.substr(prefix.size());
    for (std::size_t pos; (pos = rest.find('/')) != std::string::npos; rest.erase(0, pos + 1))
      segments.push_back(rest.substr(0, pos));
    segments.push_back(rest);
    ASSERT_EQ(segments.size(), 5u) << e.download_url;
    EXPECT_FALSE(segments[0].empty());
    EXPECT_FALSE(segments[1].empty());
    EXPECT_EQ(segments[2], "resolve");
    EXPECT_EQ(segments[3], "main");
    EXPECT_EQ(segments[4], e.filename);
  }
}

TEST(EntrySafety, FileNamesAndUrls) {
  const std::string good_url = "https://huggingface.co/a/b/resolve/main/m.gguf";
  struct Case {
    std::string filename;
    std::string url;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"m.gguf", good_url, std::nullopt},
      {"a..b.gguf", good_url, std::nullopt},
      {".hidden.gguf", good_url, std::nullopt},
      {"", good_url, "file name is empty"},
      {".", good_url, "file name must not be \".\" or \"..\""},
      {"..", good_url, "file name must not be \".\" or \"..\""},
      {"../m.gguf", good_url, "file name contains a path separator"},
      {"sub/m.gguf", good_url, "file name contains a path separator"},
      {"/etc/passwd", good_url, "file name contains a path separator"},
      {"sub\\m.gguf", good_url, "file name contains a path separator"},
      {std::string("m\0.gguf", 7), good_url, "file name contains NUL"},
      {"m.gguf", "HTTPS://HuggingFace.co/a/b/m.gguf", std::nullopt},
      {"m.gguf", "https://user@host.example:443/m.gguf", std::nullopt},
      {"m.gguf", "http://127.0.0.1:8080/m.gguf", std::nullopt},
      {"m.gguf", "http://127.1.2.3/m.gguf", std::nullopt},
      {"m.gguf", "http://localhost:9/m.gguf", std::nullopt},
      {"m.gguf", "http://[::1]:9/m.gguf", std::nullopt},
      {"m.gguf", "http://example.com/m.gguf", "download URL must use https (http only to a loopback host)"},
      {"m.gguf", "http://127.0.0.1.example.com/m.gguf",
       "download URL must use https (http only to a loopback host)"},
      {"m.gguf", "http://127.0.0.1@example.com/m.gguf",
       "download URL must use https (http only to a loopback host)"},
      {"m.gguf", "http://256.0.0.1/m.gguf", "download URL must use https (http only to a loopback host)"},
      {"m.gguf", "ftp://example.com/m.gguf", "download URL must use https"},
      {"m.gguf", "file:///etc/passwd", "download URL must use https"},
      {"m.gguf", "huggingface.co/a/m.gguf", "download URL must use https"},
      {"m.gguf", "", "download URL must use https"},
      {"m.gguf", "https:///m.gguf", "download URL has no host"},
      {"m.gguf", "https://", "download URL has no host"},
      {"m.gguf", "https://host:80x/m.gguf", "download URL has a malformed port"},
      {"m.gguf", "https://[::1/m.gguf", "download URL has a malformed host"},
      {"m.gguf", "https://host/a b.gguf",
       "download URL contains white space, a control character or a backslash"},
      {"m.gguf", "https://host\\@evil/m.gguf",
       "download URL contains white space, a control character or a backslash"},
      {"m.gguf", "https://host/m.gguf\n",
       "download URL contains white space, a control character or a backslash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " | " + c.url);
    EXPECT_EQ(unusable_entry_reason(c.filename, c.url), c.reason);
  }
}

// Which source each reader serves for one override document in the data directory.
TEST(CatalogReaders, OverrideDocumentsInTheDataDirectory) {
  enum class From { Builtin, Override };
  struct Case {
    std::string name;
    std::optional<std::function<void(Json&)>> edit;  // applied to a valid entry
    std::string text;                                // used when there is no edit
    From raw;
    From refs;
  };
  auto set = [](std::string key, Json value) {
    return std::function<void(Json&)>([key, value](Json& e) { e[key] = value; });
  };
  auto drop = [](std::string key) { return std::function<void(Json&)>([key](Json& e) { e.erase(key); }); };
  const std::vector<Case> cases = {
      {"valid", set("extra", "ignored"), "", From::Override, From::Override},
      {"not JSON", std::nullopt, "{\"models\": [", From::Builtin, From::Builtin},
      {"empty file", std::nullopt, "", From::Builtin, From::Builtin},
      {"empty models", std::nullopt, "{\"version\":\"1\",\"models\":[]}", From::Builtin, From::Builtin},
      {"no models key", std::nullopt, "{\"version\":\"1\"}", From::Builtin, From::Builtin},
      {"models not an array", std::nullopt, "{\"models\":{}}", From::Builtin, From::Builtin},
      {"top level array", std::nullopt, "[]", From::Builtin, From::Builtin},
      {"entry not an object", std::nullopt, "{\"models\":[1]}", From::Builtin, From::Builtin},
      {"no description", drop("description"), "", From::Builtin, From::Override},
      {"no tags", drop("tags"), "", From::Builtin, From::Override},
      {"description of the wrong type", set("description", 5), "", From::Builtin, From::Override},
      {"tags holding a number", set("tags", Json::array({"a", 1})), "", From::Builtin, From::Override},
      {"no id", drop("id"), "", From::Builtin, From::Builtin},
      {"no name", drop("name"), "", From::Builtin, From::Builtin},
      {"no filename", drop("filename"), "", From::Builtin, From::Builtin},
      {"no downloadUrl", drop("downloadUrl"), "", From::Builtin, From::Builtin},
      {"no sizeBytes", drop("sizeBytes"), "", From::Builtin, From::Builtin},
      {"no estimatedRamGB", drop("estimatedRamGB"), "", From::Builtin, From::Builtin},
      {"no quantization", drop("quantization"), "", From::Builtin, From::Builtin},
      {"id a number", set("id", 7), "", From::Builtin, From::Builtin},
      {"sizeBytes negative", set("sizeBytes", -1), "", From::Builtin, From::Builtin},
      {"sizeBytes fractional", set("sizeBytes", 1.5), "", From::Builtin, From::Builtin},
      {"sizeBytes as text", set("sizeBytes", "1000"), "", From::Builtin, From::Builtin},
      {"sizeBytes largest", set("sizeBytes", Json(18446744073709551615ull)), "", From::Override,
       From::Override},
      {"estimatedRamGB integer", set("estimatedRamGB", 3), "", From::Override, From::Override},
      {"estimatedRamGB as text", set("estimatedRamGB", "3"), "", From::Builtin, From::Builtin},
      {"estimatedRamGB null", set("estimatedRamGB", nullptr), "", From::Builtin, From::Builtin},
      {"filename climbing out", set("filename", "../escape.gguf"), "", From::Builtin, From::Builtin},
      {"filename absolute", set("filename", "/tmp/escape.gguf"), "", From::Builtin, From::Builtin},
      {"filename empty", set("filename", ""), "", From::Builtin, From::Builtin},
      {"filename dot dot", set("filename", ".."), "", From::Builtin, From::Builtin},
      {"filename with NUL", set("filename", std::string("a\0b.gguf", 8)), "", From::Builtin, From::Builtin},
      {"plain http", set("downloadUrl", "http://example.com/m.gguf"), "", From::Builtin, From::Builtin},
      {"file URL", set("downloadUrl", "file:///etc/passwd"), "", From::Builtin, From::Builtin},
      {"http to loopback", set("downloadUrl", "http://127.0.0.1:4000/m.gguf"), "", From::Override,
       From::Override},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string text = c.text;
    if (c.edit) {
      Json entry = override_entry("override-model");
      (*c.edit)(entry);
      text = document_with(entry);
    }
    write_text(dir / "model_catalog.json", text);
    const CatalogSources sources{dir.path(), {}};
    const std::vector<std::string> override_ids = {"override-model"};
    EXPECT_EQ(raw_ids(sources), c.raw == From::Override ? override_ids : kBuiltinIds);
    EXPECT_EQ(ref_ids(sources), c.refs == From::Override ? override_ids : kBuiltinIds);
  }
}

TEST(CatalogReaders, OneUnsafeEntrySkipsTheWholeDocument) {
  TempDir dir;
  Json bad = override_entry("bad");
  bad["filename"] = "../../bad.gguf";
  write_text(dir / "model_catalog.json",
             to_compact(Json{{"models", Json::array({override_entry("good"), bad})}}));
  EXPECT_EQ(raw_ids(CatalogSources{dir.path(), {}}), kBuiltinIds);
  EXPECT_EQ(ref_ids(CatalogSources{dir.path(), {}}), kBuiltinIds);
}

TEST(CatalogReaders, OverrideKeepsDocumentOrderAndEveryField) {
  TempDir dir;
  Json big = override_entry("big");
  big["estimatedRamGB"] = 9.75;
  big["sizeBytes"] = 123456789012ull;
  big["tags"] = Json::array({"Uno", "Dos"});
  write_text(dir / "model_catalog.json",
             to_compact(Json{{"models", Json::array({big, override_entry("small")})}}));
  auto raw = load_catalog(CatalogSources{dir.path(), {}}, CatalogUse::Views);
  ASSERT_TRUE(raw.ok()) << raw.error();
  ASSERT_EQ(raw->size(), 2u);
  const CatalogEntry& e = (*raw)[0];
  EXPECT_EQ(e.id, "big");
  EXPECT_EQ(e.name, "Modelo big");
  EXPECT_EQ(e.description, "Una frase.");
  EXPECT_EQ(e.tags, (std::vector<std::string>{"Uno", "Dos"}));
  EXPECT_EQ(e.filename, "big.gguf");
  EXPECT_EQ(e.download_url, "https://huggingface.co/acme/big/resolve/main/big.gguf");
  EXPECT_EQ(e.size_bytes, 123456789012ull);
  EXPECT_EQ(e.estimated_ram_gb, 9.75);
  EXPECT_EQ(e.quantization, "Q4_K_M");
  EXPECT_EQ((*raw)[1].id, "small");
}

TEST(CatalogReaders, SourcesInOrder) {
  const std::string data_doc = document_with(override_entry("from-data"));
  const std::string resource_doc = document_with(override_entry("from-resources"));
  const std::string invalid = "{\"models\":[]}";
  struct Case {
    std::string name;
    std::optional<std::string> data;      // data_dir/model_catalog.json
    std::optional<std::string> resource;  // resource_dir/resources/model_catalog.json
    bool data_is_folder = false;
    std::string expected_first;
  };
  const std::vector<Case> cases = {
      {"data wins over resources", data_doc, resource_doc, false, "from-data"},
      {"resources when data has none", std::nullopt, resource_doc, false, "from-resources"},
      {"resources when data is invalid", invalid, resource_doc, false, "from-resources"},
      {"resources when data is a folder", std::nullopt, resource_doc, true, "from-resources"},
      {"built-in when both are invalid", "nope", invalid, false, kBuiltinIds[0]},
      {"built-in when there is nothing", std::nullopt, std::nullopt, false, kBuiltinIds[0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto data_dir = dir / "data";
    const auto resource_dir = dir / "app";
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(resource_dir);
    if (c.data) write_text(data_dir / "model_catalog.json", *c.data);
    if (c.data_is_folder) std::filesystem::create_directories(data_dir / "model_catalog.json");
    if (c.resource) write_text(resource_dir / "resources" / "model_catalog.json", *c.resource);
    const CatalogSources sources{data_dir, resource_dir};
    const auto raw = raw_ids(sources);
    const auto refs = ref_ids(sources);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw[0], c.expected_first);
    EXPECT_EQ(refs, raw);
  }
}

TEST(CatalogReaders, TheTwoReadersCanServeDifferentLists) {
  TempDir dir;
  const auto data_dir = dir / "data";
  const auto resource_dir = dir / "app";
  Json no_tags = override_entry("from-data");
  no_tags.erase("tags");
  write_text(data_dir / "model_catalog.json", document_with(no_tags));
  write_text(resource_dir / "resources" / "model_catalog.json",
             document_with(override_entry("from-resources")));
  const CatalogSources sources{data_dir, resource_dir};
  EXPECT_EQ(raw_ids(sources), std::vector<std::string>{"from-resources"});
  EXPECT_EQ(ref_ids(sources), std::vector<std::string>{"from-data"});
}

TEST(CatalogReaders, OnlyABrokenBuiltInDocumentIsAnError) {
  TempDir dir;
  write_text(dir / "model_catalog.json", "not json");
  const CatalogSources sources{dir.path(), {}};
  const std::string raw_prefix = "Error al leer el catálogo interno de modelos: ";
  const std::string ref_prefix = "Error al leer el catálogo de modelos: ";

  auto raw = load_catalog(sources, CatalogUse::Views, "{\"models\": [");
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().rfind(raw_prefix + "[json.exception.parse_error.", 0), 0u) << raw.error();
  auto refs = load_catalog(sources, CatalogUse::Models, "{\"models\": [");
  ASSERT_FALSE(refs.ok());
  EXPECT_EQ(refs.error().rfind(ref_prefix + "[json.exception.parse_error.", 0), 0u) << refs.error();

  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::optional<std::string> raw_error;  // nullopt: accepted
    std::optional<std::string> ref_error;
  };
  const std::vector<Case> cases = {
      {"no description", [](Json& e) { e.erase("description"); },
       raw_prefix + "models[0]: missing field `description`", std::nullopt},
      {"size as text", [](Json& e) { e["sizeBytes"] = "1"; },
       raw_prefix + "models[0].sizeBytes: expected an unsigned 64-bit integer",
       ref_prefix + "models[0].sizeBytes: expected an unsigned 64-bit integer"},
      {"tags not strings", [](Json& e) { e["tags"] = Json::array({true}); },
       raw_prefix + "models[0].tags: expected an array of strings", std::nullopt},
      {"unsafe file name", [](Json& e) { e["filename"] = "a/b.gguf"; },
       raw_prefix + "models[0]: file name contains a path separator",
       ref_prefix + "models[0]: file name contains a path separator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json entry = override_entry("built");
    c.edit(entry);
    const std::string builtin = document_with(entry);
    auto r = load_catalog(sources, CatalogUse::Views, builtin);
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional<std::string>(r.error()), c.raw_error);
    auto f = load_catalog(sources, CatalogUse::Models, builtin);
    EXPECT_EQ(f.ok() ? std::nullopt : std::optional<std::string>(f.error()), c.ref_error);
  }

  // A built-in document without entries is served as it is: empty, not an error.
  auto empty = load_catalog(sources, CatalogUse::Views, "{\"models\":[]}");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tesmira::catalog
