// The inference server: one llama-server child, its state, chat turns, automatic titles
// and the inactivity unload.
//
// Locks: the load lock serialises whole loads and unloads (waits included); the engine
// lock guards the state and its fields (engine/internal.h) and is held only to read or
// change them, never across a network call, a sleep, another lock, or the destruction of a
// child handle (the child's reader thread takes the engine lock to store output lines).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "catalog/catalog.h"
#include "common/events.h"
#include "common/http.h"
#include "common/json.h"
#include "common/result.h"
#include "common/watch.h"
#include "db/db.h"
#include "hardware/gpu.h"
#include "platform/platform.h"
#include "rpc/rpc.h"
#include "settings/settings.h"

namespace tesmira::engine {

// The status the page sees; the state table behind it is engine/state.h.
enum class EngineStateKind { Unloaded, Loading, Ready, Generating, Error };

// "unloaded", "loading", "ready", "generating", "error".
std::string_view state_text(EngineStateKind kind);

struct EngineStatusSnapshot {
  EngineStateKind status = EngineStateKind::Unloaded;
  std::optional<std::string> loaded_model_id;
  std::optional<std::string> loaded_model_name;
  std::optional<std::uint16_t> port;
  std::optional<std::string> error_message;
  std::optional<std::string> reason;  // only in the snapshot an unload produces
  // The GPU the loaded model runs on; null on the processor.
  std::optional<std::string> device;
  // Said to the user beside the status, such as the fall back to the processor.
  std::optional<std::string> notice;
  // What the ready server reports (null until then): the tokens one conversation may
  // fill, and the context the model was trained with.
  std::optional<std::uint32_t> context_length;
  std::optional<std::uint32_t> trained_context_length;
  // The turn is held by a request from another program (the local API server).
  bool serving_other_app = false;
  // The machines the model is spread over, this one included; null when it runs here alone.
  std::optional<std::uint32_t> machines;

  bool operator==(const EngineStatusSnapshot&) const = default;
};

// Keys "status", "loadedModelId", "loadedModelName", "port", "errorMessage", "reason",
// "device", "notice", "contextLength", "trainedContextLength", "servingOtherApp", "machines",
// always all present, null when absent.
Json to_json(const EngineStatusSnapshot& s);

// Said when a load on the GPU failed and the processor took over.
inline constexpr const char* kGpuFallbackNotice =
    "La GPU no pudo cargar el modelo; se está ejecutando en el procesador.";

// Waits and attempts, with the production values as defaults; tests shorten them.
struct EngineTimings {
  int readiness_attempts = 480;
  std::chrono::milliseconds readiness_interval{250};
  std::chrono::milliseconds readiness_probe_timeout{2000};
  std::chrono::milliseconds fast_path_probe_timeout{1200};
  std::chrono::milliseconds terminate_grace{250};  // between SIGTERM and SIGKILL
  // Starts per load: a server that exits because another process took its port between
  // our reservation and its bind is started again on a new port.
  int start_attempts = 3;
};

struct EngineConfig {
  EventSink* events = nullptr;
  settings::SharedSettings* settings = nullptr;
  std::filesystem::path data_dir;
  std::filesystem::path server_program;  // llama-server beside the executable
  // Where the catalog override and resources/llama-libs are looked for; empty: the
  // platform's resource folder.
  std::filesystem::path resource_dir;
  EngineTimings timings;
  // Port reservation; empty: find_free_local_port.
  std::function<Result<std::uint16_t>()> reserve_port;
  // The GPUs a load plans for; empty: hardware::detect_gpus.
  std::function<std::vector<hardware::GpuInfo>()> gpus;
};

struct EngineInternals;  // engine/internal.h

// All public operations are thread-safe.
class EngineManager {
 public:
  // Builds the loopback HTTP client; its failure is fatal at start-up.
  static Result<std::shared_ptr<EngineManager>> create(EngineConfig config);
  ~EngineManager();  // kills the server without waiting for the load lock
  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  // Never waits for the load lock. A broken engine lock gives status error with
  // "Error de bloqueo interno del motor." and every other field null.
  EngineStatusSnapshot snapshot(std::optional<std::string> reason = {});
  // The loaded model id, also while loading.
  std::optional<std::string> current_loaded_model_id();
  // Starts (or keeps) the server for model_id and waits until it answers.
  Result<EngineStatusSnapshot> load_model_internal(const std::string& model_id);
  // Stops the server (after any running load) and emits engine-status with the reason.
  EngineStatusSnapshot unload_internal(const std::string& reason);
  // Signals the running chat turn to stop; false when none runs.
  bool stop_generation_signal();
  // The chat whose turn is reserved or streaming, if a page's turn runs.
  std::optional<std::string> turn_chat_id();
  // At exit: stops the turn, SIGTERM and SIGKILL to the server's group, no pause, no
  // load lock.
  void force_kill_sync();
  void touch_activity();
  // The port when the status is ready and the loaded model is model_id.
  std::optional<std::uint16_t> ready_port_for_model(const std::string& model_id);
  // The newest diagnostic line that names a problem, else the newest line, else "".
  std::string extract_last_log_hint();
  // Stops the turn and the server (SIGTERM to the group, a short grace, SIGKILL) and
  // clears the state to unloaded. Emits nothing; callers do.
  void terminate_child_gracefully();
  // Emits engine-status with snapshot(reason).
  void emit_status(std::optional<std::string> reason = {});
  // Asks the entries' rpc-servers (at once, bounded) what they offer. Those the running
  // server holds cannot answer anyone else: they come back in_use with what they answered
  // before its load.
  std::vector<rpc::Probe> probe_rpc_servers(const std::vector<std::string>& entries);
  // The free memory the entries last said they offer (those that answered), summed.
  std::uint64_t rpc_offered_bytes(const std::vector<std::string>& entries);

 private:
  friend EngineInternals& internals(EngineManager& engine);
  explicit EngineManager(std::unique_ptr<EngineInternals> internals);

  std::unique_ptr<EngineInternals> in_;
};

// --- module functions ------------------------------------------------------------------

struct ResolvedModel {
  std::string name;
  std::filesystem::path path;
  double estimated_ram_gb = 0;  // the catalog's estimate; 0 for a local file
};

// "local:<file>" names a file in the models folder (no "/", "..", NUL, nor an empty
// name); any other id is a catalog entry.
Result<ResolvedModel> resolve_model_path(const catalog::CatalogSources& sources,
                                         const std::filesystem::path& models_dir,
                                         const std::string& model_id);
// The id other programs know a model by: a catalog id as it is, "local:<file>" as the file's name.
std::string public_model_id(std::string_view model_id);
// Mi-Modelo_b.gguf -> "Mi Modelo b".
std::string local_display_name(std::string_view file_name);

// The library folders for llama-server, joined with ":": resources/llama-libs in the
// resource folder (when a directory), the executable's folder, the source tree's
// resources/llama-libs (when a directory and not yet listed).
std::string resolve_llama_libs_env();
std::string resolve_llama_libs_env(const std::filesystem::path& resource_dir);
std::string library_folder_list(const std::optional<std::filesystem::path>& resource_dir,
                                const std::optional<std::filesystem::path>& executable_dir,
                                const std::filesystem::path& dev_dir);

// The llama-server program: beside the executable, else in ../lib/tesmira/ (where an
// installed Tesmira keeps it); beside the executable when neither exists, so a failed start
// names the expected place.
std::filesystem::path locate_server_program(const std::filesystem::path& executable_dir);

// A port the system had free on 127.0.0.1 a moment ago.
Result<std::uint16_t> find_free_local_port();

// GET /health within timeout; true only for a 2xx answer.
bool ping_health(HttpClient& http, std::uint16_t port, std::chrono::milliseconds timeout);

// The log-hint rule over a queue of lines (oldest first).
std::string pick_log_hint(const std::deque<std::string>& lines);
// The message of a load that never became ready, from the server's last output lines and
// whether it exited (else the wait for it ended).
std::string not_ready_message(const std::deque<std::string>& lines, bool exited);

// --- automatic titles ------------------------------------------------------------------

// The title of a chat named after its first message ("Nuevo chat" when nothing is left).
std::string generate_auto_title(std::string_view text);

struct ChatTitleUpdatedEvent {
  std::string chat_id;
  std::string title;
};
Json to_json(const ChatTitleUpdatedEvent& e);

// --- chat turns ------------------------------------------------------------------------

// How much of the context a chat's turn used: "contextUsed" (the prompt and the reply),
// "contextLength", and "firstSentMessageId", the oldest stored message still sent (null
// when every message was sent).
struct ChatContextUse {
  std::size_t used = 0;
  std::uint32_t length = 0;
  std::optional<std::string> first_sent_message_id;
};
Json to_json(const ChatContextUse& c);

// Payload of "chat-stream": each piece of a reply, and the one that ends the turn.
struct ChatStreamEvent {
  std::string chat_id;
  std::string delta;
  bool is_done = false;
  bool was_stopped = false;
  std::optional<double> tokens_per_sec;
  std::optional<db::Message> saved_message;
  std::optional<std::string> error;
  std::optional<ChatContextUse> context;  // the end piece of a turn that was sent
};
Json to_json(const ChatStreamEvent& e);

struct SendChatResponse {
  db::Message user_message;
  std::optional<db::Message> assistant_message;
  bool was_stopped = false;
  std::optional<double> tokens_per_sec;
  std::optional<ChatContextUse> context;
};
Json to_json(const SendChatResponse& r);

// Stores one message of a turn and touches its chat, atomically.
Result<db::Message> save_message_sqlite(db::SharedDatabase& database, const std::string& chat_id,
                                        const std::string& role, const std::string& content,
                                        std::optional<double> tokens_per_sec,
                                        const db::Placement& place = {});

// One whole turn: the user's message stored, the model loaded, the reply streamed as
// "chat-stream" events and stored. Blocks until the reply has ended.
Result<SendChatResponse> send_chat_message(EngineManager& engine, db::SharedDatabase& database,
                                           const std::string& chat_id, const std::string& content,
                                           const std::optional<std::string>& model_id);

// What the chat's last turn takes of the context as the loaded model counts it now (the
// figure and the first message sent that the turn's end gives), so an opened chat shows
// them before its next turn. Null when the chat is empty, no model is ready, the ready
// one is not the chat's, or the server cannot count.
Result<std::optional<ChatContextUse>> chat_context(EngineManager& engine, db::SharedDatabase& database,
                                                   const std::string& chat_id);

// The turns that start from a stored message (docs/versions.md). Each refuses, with its
// Spanish sentence and nothing changed, an unknown id, a message of the wrong role and a
// call while a reply is generated in that chat.
// A new version of an assistant reply, from the history up to its user message.
Result<SendChatResponse> regenerate_reply(EngineManager& engine, db::SharedDatabase& database,
                                          const std::string& message_id,
                                          const std::optional<std::string>& model_id);
// A new version of a user message with `content`, and a reply to it.
Result<SendChatResponse> edit_message(EngineManager& engine, db::SharedDatabase& database,
                                      const std::string& message_id, const std::string& content,
                                      const std::optional<std::string>& model_id);
// Again the turn of the user message that ends the shown path without a reply.
Result<SendChatResponse> retry_message(EngineManager& engine, db::SharedDatabase& database,
                                       const std::string& message_id,
                                       const std::optional<std::string>& model_id);

// The refusal of a change to a chat whose reply is being generated.
inline constexpr std::string_view kChatBusy =
    "Se está generando una respuesta en este chat. Espera a que termine o detenla antes de cambiar sus "
    "mensajes.";

// --- requests from other programs ----------------------------------------------------

// How one request from another program went.
struct RelayOutcome {
  enum class Kind {
    Relayed,      // llama-server's answer (whatever its status) went to the client
    Busy,         // a turn runs already (the page's or another program's)
    Loading,      // a load runs that this request did not start
    LoadFailed,   // the load it started failed; `message` says why
    Unreachable,  // llama-server could not be reached; `message` says why
  };
  Kind kind = Kind::Relayed;
  std::string message;
  bool stopped = false;  // the client went away, or a stop or unload came, mid-answer
};

struct RelayHandlers {
  // Once, with llama-server's status and content type, before any body. False ends the call.
  std::function<bool(long status, const std::string& content_type)> on_head;
  // Each piece of the body as it arrives. False (the client is gone) ends the call.
  std::function<bool(std::string_view)> on_body;
};

// One request for llama-server's chat endpoint from another program, as a turn of its own:
// reserved as the page's is (so two replies never mix), the model loaded as the page's load
// does (status events and errors included), the body sent unchanged, the answer handed on
// as it arrives, nothing stored. The turn is given back when this is destroyed.
class OtherAppTurn {
 public:
  explicit OtherAppTurn(EngineManager& engine);
  ~OtherAppTurn();
  OtherAppTurn(const OtherAppTurn&) = delete;
  OtherAppTurn& operator=(const OtherAppTurn&) = delete;

  // Reserves the turn and makes sure model_id runs; Relayed means ready to send.
  RelayOutcome prepare(const std::string& model_id);
  // After a successful prepare. `stop` true (from any thread) ends the call at once; the
  // page's stop and an unload send it too.
  RelayOutcome relay(const std::string& body, const std::shared_ptr<Watch<bool>>& stop,
                     RelayHandlers& handlers);

 private:
  bool ready_for(const std::string& model_id);

  EngineManager& engine_;
  bool reserved_ = false;
};

// --- a model server on another machine ----------------------------------------------

// A remote server's model has the id "remote:<its id there>", which no local file or
// catalog entry can have; choosing one loads nothing here.
inline constexpr std::string_view kRemotePrefix = "remote:";
bool is_remote_model(std::string_view model_id);

// The remote server's key lives in remote-server.json in the data folder, readable by the
// user alone (as api-server.json), never in settings.json and never sent to the page.
std::filesystem::path remote_key_path(const std::filesystem::path& data_dir);
// "" when none is saved or the file is unreadable.
std::string load_remote_key(const std::filesystem::path& data_dir);
// A blank key removes the file.
Status save_remote_key(const std::filesystem::path& data_dir, const std::string& key);

struct RemoteModel {
  std::string id;    // "remote:" + the server's id
  std::string name;  // for the picker: the server's id without folders and ".gguf"
  bool operator==(const RemoteModel&) const = default;
};
Json to_json(const RemoteModel& m);

// The models a GET /v1/models answer lists ({"data": [{"id": ...}, ...]}); nullopt when
// the answer has not that shape.
std::optional<std::vector<RemoteModel>> remote_models_of(const Json& answer);

// GET base/v1/models with the key as "Authorization: Bearer" (none when blank), within
// `timeout`; every failure is a sentence of the error table (RemoteUnreachable,
// RemoteKeyRefused, RemoteNotOpenAi, RemoteCertificate, RemoteFailing).
struct RemoteListing {
  std::vector<RemoteModel> models;
  Json answer;  // the server's own document
};
Result<RemoteListing> fetch_remote_models(HttpClient& http, const std::string& base, const std::string& key,
                                          std::chrono::milliseconds timeout);

// "Conectado: 1 modelo", "Conectado: 3 modelos".
std::string connected_text(std::size_t models);

// "Probar conexión": the typed address (checked as the setting is) with the typed key, or
// the saved one when `key` is nullopt. Answers connected_text.
Result<std::string> test_remote_server(EngineManager& engine, const std::string& url,
                                       const std::optional<std::string>& key);
// The models of the server in the settings with the saved key; none when no address is set.
Result<std::vector<RemoteModel>> list_remote_models(EngineManager& engine);

// --- inactivity unload -----------------------------------------------------------------

struct WatcherTimings {
  std::chrono::milliseconds tick{15000};    // first tick at once
  std::chrono::milliseconds minute{60000};  // what one autoUnloadMinutes unit lasts
};

// One tick: unloads with reason "auto_inactivity" when the engine is ready, no turn runs,
// a model is loaded and it has been idle for the configured minutes. Answers whether it
// unloaded.
bool check_idle_once(EngineManager& engine, std::chrono::milliseconds minute);

// The background watcher; it runs until destroyed (at the end of the process).
class InactivityWatcher {
 public:
  InactivityWatcher(std::shared_ptr<EngineManager> engine, WatcherTimings timings = {});
  ~InactivityWatcher();
  InactivityWatcher(const InactivityWatcher&) = delete;
  InactivityWatcher& operator=(const InactivityWatcher&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tesmira::engine
