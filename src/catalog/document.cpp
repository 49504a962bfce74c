// Reading the catalog document into typed entries. The two uses differ only in the keys
// they require and in the wording of their one error.

#include <system_error>

#include "catalog/catalog.h"
#include "common/files.h"
#include "common/text.h"

namespace tesmira::embedded {
std::string_view builtin_catalog();
}

namespace tesmira::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "model_catalog.json";

// Decoding errors read like a parser's: where, then what.
std::string at(std::size_t index, std::string_view key) {
  return "models[" + std::to_string(index) + "]" + (key.empty() ? "" : "." + std::string(key));
}

class EntryReader {
 public:
  EntryReader(const Json& object, std::size_t index) : object_(object), index_(index) {}

  const std::optional<std::string>& error() const { return error_; }

  void text(std::string_view key, std::string& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return fail(key, "expected a string");
    out = v->get<std::string>();
  }

  void texts(std::string_view key, std::vector<std::string>& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "expected an array of strings");
    std::vector<std::string> values;
    for (const auto& item : *v) {
      if (!item.is_string()) return fail(key, "expected an array of strings");
      values.push_back(item.get<std::string>());
    }
    out = std::move(values);
  }

  void unsigned64(std::string_view key, std::uint64_t& out) {
    const Json* v = find(key);
    if (!v) return;
    // Negative, fractional and too-large numbers are not unsigned integers to the parser.
    if (!v->is_number_unsigned()) return fail(key, "expected an unsigned 64-bit integer");
    out = v->get<std::uint64_t>();
  }

  void number(std::string_view key, double& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_number()) return fail(key, "expected a number");
    out = v->get<double>();
  }

 private:
  const Json* find(std::string_view key) {
    if (error_) return nullptr;
    const auto it = object_.find(key);
    if (it == object_.end()) {
      error_ = at(index_, "") + ": missing field `" + std::string(key) + "`";
      return nullptr;
    }
    return &*it;
  }

  void fail(std::string_view key, std::string_view what) {
    if (!error_) error_ = at(index_, key) + ": " + std::string(what);
  }

  const Json& object_;
  std::size_t index_;
  std::optional<std::string> error_;
};

std::optional<std::string> read_entry(EntryReader& r, CatalogUse use, CatalogEntry& e) {
  r.text("id", e.id);
  r.text("name", e.name);
  if (use == CatalogUse::Views) {
    r.text("description", e.description);
    r.texts("tags", e.tags);
  }
  r.text("filename", e.filename);
  r.text("downloadUrl", e.download_url);
  r.unsigned64("sizeBytes", e.size_bytes);
  r.number("estimatedRamGB", e.estimated_ram_gb);
  r.text("quantization", e.quantization);
  return r.error();
}

Result<std::vector<CatalogEntry>> decode_document(std::string_view text, CatalogUse use) {
  auto parsed = parse_json(text);
  if (!parsed) return parsed.take_error();
  const Json doc = std::move(parsed).value();
  if (!doc.is_object()) return err("expected an object at the top level");
  const auto models = doc.find("models");
  if (models == doc.end()) return err("missing field `models`");
  if (!models->is_array()) return err("models: expected an array");

  std::vector<CatalogEntry> entries;
  entries.reserve(models->size());
  for (std::size_t i = 0; i < models->size(); ++i) {
    const Json& item = (*models)[i];
    if (!item.is_object()) return err(at(i, "") + ": expected an object");
    CatalogEntry entry;
    EntryReader reader(item, i);
    if (auto e = read_entry(reader, use, entry)) return err(*e);
    if (auto unsafe = unusable_entry_reason(entry.filename, entry.download_url))
      return err(at(i, "") + ": " + *unsafe);
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_loopback_host(std::string_view host) {
  const std::string h = to_ascii_lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 in dotted-quad form.
  if (!starts_with(h, "127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= h.size()) {
    const std::size_t dot = std::min(h.find('.', i), h.size());
    const std::string_view part = std::string_view(h).substr(i, dot - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

std::optional<std::string> url_problem(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\')
      return "download URL contains white space, a control character or a backslash";
  const std::string lower = to_ascii_lower(url.substr(0, 8));
  bool https = false;
  std::size_t rest = 0;
  if (starts_with(lower, "https://")) {
    https = true;
    rest = 8;
  } else if (starts_with(lower, "http://")) {
    rest = 7;
  } else {
    return "download URL must use https";
  }
  std::string_view authority = url.substr(rest);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  if (const auto atsign = authority.rfind('@'); atsign != std::string_view::npos)
    authority = authority.substr(atsign + 1);
  std::string_view host;
  std::string_view port;
  if (starts_with(authority, "[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return "download URL has a malformed host";
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "download URL has a malformed host";
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return "download URL has no host";
  for (char c : port)
    if (c < '0' || c > '9') return "download URL has a malformed port";
  if (!https && !is_loopback_host(host)) return "download URL must use https (http only to a loopback host)";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unusable_entry_reason(std::string_view filename, std::string_view download_url) {
  if (filename.empty()) return std::string("file name is empty");
  if (filename == "." || filename == "..") return std::string("file name must not be \".\" or \"..\"");
  if (filename.find('\0') != std::string_view::npos) return std::string("file name contains NUL");
  if (filename.find_first_of("/\\") != std::string_view::npos)
    return std::string("file name contains a path separator");
  return url_problem(download_url);
}

std::string_view builtin_catalog_document() { return embedded::builtin_catalog(); }

Result<std::vector<CatalogEntry>> load_catalog(const CatalogSources& sources, CatalogUse use,
                                               std::string_view builtin_document) {
  std::vector<fs::path> overrides;
  if (!sources.data_dir.empty()) overrides.push_back(sources.data_dir / kFileName);
  if (!sources.resource_dir.empty()) overrides.push_back(sources.resource_dir / "resources" / kFileName);
  for (const auto& path : overrides) {
    if (!is_file(path)) continue;
    auto text = read_file(path);
    if (!text) continue;
    auto entries = decode_document(*text, use);
    if (entries && !entries->empty()) return entries;
  }
  auto entries = decode_document(builtin_document, use);
  if (!entries) {
    const std::string_view prefix = use == CatalogUse::Views
                                        ? "Error al leer el catálogo interno de modelos: "
                                        : "Error al leer el catálogo de modelos: ";
    return err(std::string(prefix) + entries.error());
  }
  return entries;
}

}  // namespace tesmira::catalog
