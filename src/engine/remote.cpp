// A model server on another machine: its key on disk, its list of models, "Probar
// conexión", and the load of one of its models, which starts nothing here.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.h"
#include "common/text.h"
#include "common/trouble.h"
#include "engine/internal.h"
#include "engine/server_api.h"

namespace tesmira::engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Set on each request by itself: in a full load the list and /props each get their own allowance,
// one after the other.
constexpr std::chrono::milliseconds kListTimeout{5000};
// A ready remote model is checked before each turn; a server a network away may be slower
// to answer than the child.
constexpr std::chrono::milliseconds kFastProbeTimeout{3000};

// Takes what follows the last slash or backslash and cleans it like a local file name:
// "org/Qwen-7B.gguf" gives "Qwen 7B". An id ending in a slash leaves nothing after it, so the
// whole id is shown instead.
std::string display_name(std::string_view id) {
  const auto slash = id.find_last_of("/\\");
  const std::string name = local_display_name(slash == std::string_view::npos ? id : id.substr(slash + 1));
  return is_blank(name) ? std::string(id) : name;
}

}  // namespace

// Tests the prefix that remote_models_of puts before each id. load_remote_model cuts that prefix
// off without testing for it, so its callers must pass only ids for which this is true.
bool is_remote_model(std::string_view model_id) { return starts_with(model_id, kRemotePrefix); }

fs::path remote_key_path(const fs::path& data_dir) { return data_dir / "remote-server.json"; }

// A missing file, broken JSON, a root that is not an object and a "key" that is not a string all
// give an empty string, which the requests treat as having no key. Callers therefore cannot tell
// an unreadable key from none.
std::string load_remote_key(const fs::path& data_dir) {
  auto text = read_file(remote_key_path(data_dir));
  if (!text) return {};
  auto parsed = parse_json_checked(*text);
  if (!parsed || !parsed->value.is_object()) return {};
  auto it = parsed->value.find("key");
  return it != parsed->value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A blank key means removal: the file is deleted, and its being absent already counts as success,
// so clearing twice is no error. Otherwise the key is stored without surrounding white space.
Status save_remote_key(const fs::path& data_dir, const std::string& key) {
  const std::string trimmed(trim(key));
  if (trimmed.empty()) {
    if (::unlink(remote_key_path(data_dir).c_str()) != 0 && errno != ENOENT)
      return err("No se pudo quitar la clave del servidor remoto: " + system_error_text(errno));
    return {};
  }
  // Written 0600, as every file the app writes atomically.
  auto written = write_file_atomic(remote_key_path(data_dir), to_pretty(Json{{"key", trimmed}}));
  if (!written) return err("No se pudo guardar la clave del servidor remoto: " + written.error());
  return {};
}

Json to_json(const RemoteModel& m) { return Json{{"id", m.id}, {"name", m.name}}; }

// All or nothing: one entry without a non-empty string id rejects the whole answer, while an empty
// "data" array is a valid list of no models. Ids leave with the remote prefix on, so they compare
// directly with the model ids used elsewhere in the engine.
std::optional<std::vector<RemoteModel>> remote_models_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return std::nullopt;
  std::vector<RemoteModel> out;
  for (const auto& entry : *data) {
    if (!entry.is_object()) return std::nullopt;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
    const std::string text = id->get<std::string>();
    out.push_back({std::string(kRemotePrefix) + text, display_name(text)});
  }
  return out;
}

// Calls fetch_whole and not call_json because each kind of failure needs its own message, and
// call_json reduces them all to an empty result. The order of the checks decides which message
// wins when several apply.
Result<RemoteListing> fetch_remote_models(HttpClient& http, const std::string& base, const std::string& key,
                                          std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.url = base + "/v1/models";
  r.timeout = timeout;
  r.headers.push_back("Accept: application/json");
  // Trimmed here too, since test_remote_server may pass a key as it was typed, without its having
  // gone through save_remote_key.
  if (!is_blank(key)) r.headers.push_back("Authorization: Bearer " + std::string(trim(key)));
  // A list of models is small; a server that sends megabytes here is not one of ours.
  const auto [result, status, body] = server_api::fetch_whole(http, r, 4u << 20);
  // Tested before the missing response, so that a refused certificate is reported as such and not
  // as a server that cannot be reached.
  if (result.certificate_refused) return err(report(Trouble::RemoteCertificate, "remoto", result.error));
  if (!result.got_response) return err(report(Trouble::RemoteUnreachable, "remoto", result.error));
  if (status < 200 || status > 299)
    return err(
        report(remote_status_trouble(status), "remoto", "GET /v1/models: HTTP " + std::to_string(status)));
  // The status was good but the body did not arrive whole. Aborted means fetch_whole stopped at
  // the size limit, so the server answers but not with a list of models; other outcomes count as a
  // lost connection.
  if (result.outcome != HttpOutcome::Completed)
    return err(
        report(result.outcome == HttpOutcome::Aborted ? Trouble::RemoteNotOpenAi : Trouble::RemoteUnreachable,
               "remoto", result.error));
  auto parsed = parse_json(body);
  std::optional<std::vector<RemoteModel>> models;
  if (parsed) models = remote_models_of(*parsed);
  if (!models) return err(report(Trouble::RemoteNotOpenAi, "remoto", "GET /v1/models: not a list of models"));
  // The parsed answer travels with the models because load_remote_model later reads the trained
  // context from it, without a second request.
  return RemoteListing{std::move(*models), std::move(parsed).value()};
}

std::string connected_text(std::size_t models) {
  return "Conectado: " + std::to_string(models) + (models == 1 ? " modelo" : " modelos");
}

// Tries an address and key without saving either or touching the loaded model. An absent key means
// the stored one; a key that is present but empty tests the server without any.
Result<std::string> test_remote_server(EngineManager& engine, const std::string& url,
                                       const std::optional<std::string>& key) {
  auto base = server_address(url);
  if (!base) return base.take_error();
  if (base->empty())
    return err("Escribe la dirección del servidor remoto (por ejemplo, http://192.168.1.20:8080).");
  EngineInternals& in = internals(engine);
  const std::string used = key ? *key : load_remote_key(in.config.data_dir);
  auto listing = fetch_remote_models(*in.remote_http, *base, used, kListTimeout);
  if (!listing) return listing.take_error();
  return connected_text(listing->models.size());
}

// No configured address is not an error here: the result is an empty list and no request is made.
Result<std::vector<RemoteModel>> list_remote_models(EngineManager& engine) {
  EngineInternals& in = internals(engine);
  auto url = in.settings().with([](settings::AppSettings& s) { return s.remote_server_url; });
  if (!url) return err("Error al leer las preferencias del motor.");
  if (url->empty()) return std::vector<RemoteModel>{};
  auto listing =
      fetch_remote_models(*in.remote_http, *url, load_remote_key(in.config.data_dir), kListTimeout);
  if (!listing) return listing.take_error();
  return std::move(listing->models);
}

// Asks the server first and changes the engine only afterwards, so a refusal leaves a running
// local model alone. Success replaces the current model with a remote one, for which the ready
// state is set directly, without a process.
Result<EngineStatusSnapshot> load_remote_model(EngineManager& engine, const std::string& model_id) {
  EngineInternals& in = internals(engine);
  auto url = in.settings().with([](settings::AppSettings& s) { return s.remote_server_url; });
  if (!url) return err("Error al leer las preferencias del motor.");
  if (url->empty())
    return err(
        "No hay ningún servidor remoto configurado. Escribe su dirección en Ajustes > Otros equipos, o elige "
        "un modelo de este equipo.");
  const std::string key = load_remote_key(in.config.data_dir);

  // Ready on the same server with the same key: one round trip says it still answers.
  const bool same = in.inner
                        .with([&](EngineInner& i) {
                          // All four must match. A new address or key with the same model id goes
                          // through the full load, so that the stored base and key are replaced.
                          return i.state().server == ServerPhase::Ready && i.loaded_model_id == model_id &&
                                 i.remote_base == *url && i.api_key == key;
                        })
                        .value_or(false);
  auto listing = fetch_remote_models(*in.remote_http, *url, key, same ? kFastProbeTimeout : kListTimeout);
  const std::string wanted = model_id.substr(kRemotePrefix.size());
  std::optional<std::string> refusal;
  if (!listing)
    refusal = listing.error();
  else if (std::none_of(listing->models.begin(), listing->models.end(),
                        [&](const RemoteModel& m) { return m.id == model_id; }))
    refusal =
        "El servidor remoto ya no ofrece el modelo '" + wanted + "'. Elige otro en la lista de modelos.";
  if (refusal) {
    // A remote model that was in use shows the error; a local one keeps running.
    const bool was_remote =
        in.inner.with([](EngineInner& i) { return i.remote_base.has_value(); }).value_or(false);
    // True also when the remote model in use is a different one from the model asked for. The
    // caller receives the refusal in both cases; only the engine's visible state depends on this.
    if (was_remote) {
      (void)in.take_child(/*clear_error=*/true);
      in.inner.with([&](EngineInner& i) {
        i.apply(EngineEvent::LoadFails);
        i.error_message = *refusal;
      });
      engine.emit_status();
    }
    return err(*refusal);
  }
  // The answered list was the whole check: the child, the settings and the stored context lengths
  // stay as they are, and only the activity time moves.
  if (same) {
    engine.touch_activity();
    return engine.snapshot();
  }

  std::string name = wanted;
  for (const auto& m : listing->models)
    if (m.id == model_id) name = m.name;
  // The context the remote server runs with, when it says (llama-server's /props).
  const auto props = server_api::call_json(*in.remote_http, *url, key, "/props", std::nullopt, kListTimeout);
  // A server without /props, or one that fails to answer it, leaves the context length empty and
  // the load goes on.
  const auto slot = props ? server_api::slot_context(*props) : std::nullopt;
  const auto trained = server_api::trained_context(listing->answer);

  // From here on the load no longer refuses, so the local child can be ended before the remote
  // model takes its place.
  engine.terminate_child_gracefully();
  // Both events and all the fields change in one call, so others that go through the same lock do
  // not meet a ready state with the previous model's address or key.
  in.inner.with([&](EngineInner& i) {
    i.apply(EngineEvent::LoadStarts);
    i.apply(EngineEvent::ServerReady);
    i.loaded_model_id = model_id;
    i.loaded_model_name = name;
    i.remote_base = *url;
    i.api_key = key;
    i.error_message.reset();
    i.context_length = slot;
    i.trained_context_length = trained;
    i.last_activity = Clock::now();
  });
  in.settings().with([&](settings::AppSettings& s) { s.active_model_id = model_id; });
  settings::persist_settings_snapshot(in.settings(), in.config.data_dir);
  engine.emit_status();
  return engine.snapshot();
}

}  // namespace tesmira::engine
