// What passes between the engine and llama-server: command line, environment, the
// readiness URL, the streamed chat request and the shape of its reply. Engine-internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.h"
#include "common/json.h"
#include "hardware/placement.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace tesmira::engine::server_api {

inline constexpr std::uint32_t kMinContextLength = 512;
// Environment variable through which llama-server takes its API key.
inline constexpr const char* kApiKeyVariable = "LLAMA_API_KEY";

// Where a server answers: "http://127.0.0.1:PORT" for the child, the stored address for a
// server on another machine. The calls below that take a port use the child's.
std::string local_base(std::uint16_t port);
std::string health_url(std::uint16_t port);
std::string chat_url(std::uint16_t port);
std::string chat_url(const std::string& base);

// --- what the running server says about itself ----------------------------------------

// One request whose whole answer is kept: its status and body, the body cut off (and the
// request aborted) past `limit` bytes.
struct WholeAnswer {
  HttpResult result;
  long status = 0;
  std::string body;
};
WholeAnswer fetch_whole(HttpClient& http, const HttpRequest& request, std::size_t limit = std::string::npos);

// GET or POST (with a body) to the server's `path` with the bearer key; the answer's JSON
// when it came with a 2xx status, else nullopt.
std::optional<Json> call_json(HttpClient& http, std::uint16_t port, const std::string& api_key,
                              const std::string& path, const std::optional<Json>& body,
                              std::chrono::milliseconds timeout);
std::optional<Json> call_json(HttpClient& http, const std::string& base, const std::string& api_key,
                              const std::string& path, const std::optional<Json>& body,
                              std::chrono::milliseconds timeout);

// The context one request may fill: /props' "default_generation_settings"."n_ctx" (the
// slot's, already capped by the server at the model's trained context).
std::optional<std::uint32_t> slot_context(const Json& props);
// The context the model was trained with: /v1/models' "data"[0]."meta"."n_ctx_train".
std::optional<std::uint32_t> trained_context(const Json& models);
// The template's text from /apply-template's answer, and the count from /tokenize's.
std::optional<std::string> applied_template(const Json& answer);
std::optional<std::size_t> token_count(const Json& answer);

// How llama-server is to compute, beside the model and its context.
struct LaunchPlan {
  // On a GPU where llama.cpp finds one: --fit sets the layers on the device to what its
  // memory holds. Otherwise --device none, the processor alone.
  bool use_gpu = true;
  // Generation threads (hardware::generation_threads); nullopt leaves llama.cpp its own
  // choice (and LLAMA_ARG_THREADS from the environment).
  std::optional<std::uint32_t> threads;
  // The prompt cache's cap in MiB; nullopt leaves llama.cpp's default.
  std::optional<std::uint32_t> cache_ram_mib;
  // Other machines' rpc-servers ("host:puerto") and the names llama-server gives their
  // devices (RPC0, RPC1, ...): the layers are spread over them too. On the processor alone
  // the plan names those devices instead of none.
  std::vector<std::string> rpc_servers;
  std::vector<std::string> rpc_devices;
  // --alias: the name replies carry as "model" (the model's public id). Without one (empty,
  // or a name with a comma, which llama-server would split) replies name the file's path.
  std::string alias;
};

// What the machine and the model give the plan.
struct LaunchFacts {
  std::uint64_t file_bytes = 0;
  double estimated_ram_gb = 0;               // 0: unknown (a local file)
  std::optional<std::uint32_t> layer_count;  // the file's own, where its header tells
  settings::Acceleration acceleration = settings::Acceleration::Automatic;
  std::vector<hardware::GpuInfo> gpus;
  hardware::CpuCores cores;
  std::uint64_t system_budget_bytes = 0;
  double busy_cpus = 0;                   // logical CPUs in use just before the start
  bool threads_from_environment = false;  // LLAMA_ARG_THREADS is set: the user's count wins
  // What the other machines of the split offer, free memory summed, and their entries and
  // device names (they go into the plan unchanged).
  std::uint64_t rpc_free_bytes = 0;
  std::vector<std::string> rpc_servers;
  std::vector<std::string> rpc_devices;
};

// How long the processor's use is sampled for busy_cpus before a start.
inline constexpr std::chrono::milliseconds kBusySample{200};

LaunchPlan plan_launch(const LaunchFacts& facts);

// In order: -m F [--alias A] --host 127.0.0.1 --port P, --rpc A,B when the plan has other
// machines, then --fit on (GPU), --device RPC0,... --fit on (the processor and the other
// machines) or --device none -ngl 0 (the processor alone),
// -c C -np 1 with C = max(context_length, 512), then -t N and --cache-ram M when
// the plan has them.
std::vector<std::string> server_arguments(const std::filesystem::path& model_path, std::uint16_t port,
                                          std::uint32_t context_length, const LaunchPlan& plan);

// The program, its arguments and the variables added to the inherited environment: each
// library-path variable of the platform set to `library_folders` when that is not empty,
// and the API key.
platform::SpawnOptions server_command(const std::filesystem::path& program,
                                      const std::filesystem::path& model_path, std::uint16_t port,
                                      std::uint32_t context_length, const LaunchPlan& plan,
                                      const std::string& library_folders, const std::string& api_key);

struct ChatMessage {
  std::string role;
  std::string content;
};

// The body of /apply-template for these messages (the generation prompt is added).
Json template_request_body(const std::vector<ChatMessage>& messages);

// Exactly "messages", "stream": true, "stream_options": {"include_usage": true},
// "temperature" (the float widened to a double: 0.7f is written 0.699999988079071).
Json chat_request_body(const std::vector<ChatMessage>& messages, float temperature);

// POST to the chat endpoint with the JSON body and the bearer key; no overall timeout.
HttpRequest chat_request(std::uint16_t port, const std::string& api_key,
                         const std::vector<ChatMessage>& messages, float temperature);
HttpRequest chat_request(const std::string& base, const std::string& api_key,
                         const std::vector<ChatMessage>& messages, float temperature);

// --- the streamed reply ------------------------------------------------------------------

// Splits a byte stream into lines at "\n" as chunks arrive; a line cut across chunks is
// kept until its end comes.
class LineSplitter {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete line without its "\n", or nullopt when none is complete yet.
  std::optional<std::string> next_line();

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// The fields read from one streamed JSON object, each present only when usable.
struct StreamChunk {
  std::optional<double> predicted_per_second;      // "timings"."predicted_per_second" > 0
  std::optional<std::uint64_t> completion_tokens;  // "usage"."completion_tokens" > 0
  std::optional<std::string> content;              // non-empty "choices"[0]."delta"."content"
};

struct StreamLine {
  enum class Kind { Ignored, Done, Chunk };
  Kind kind = Kind::Ignored;
  StreamChunk chunk;
};

// One raw line of the body: decoded as UTF-8 (invalid sequences replaced) and trimmed;
// "data:" lines give "[DONE]" or a JSON object; everything else, and broken JSON, is
// ignored.
StreamLine read_stream_line(std::string_view raw_line);

}  // namespace tesmira::engine::server_api
