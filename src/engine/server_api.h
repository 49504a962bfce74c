// What passes between the engine and llama-server: command line, environment, the
// readiness URL, the streamed chat request and the shape of its reply. Engine-internal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.h"
#include "common/json.h"
#include "platform/platform.h"

namespace tesmira::engine::server_api {

inline constexpr std::uint32_t kMinContextLength = 512;
// Environment variable through which llama-server takes its API key.
inline constexpr const char* kApiKeyVariable = "LLAMA_API_KEY";

std::string health_url(std::uint16_t port);
std::string chat_url(std::uint16_t port);

// The twelve arguments, in order: -m F --host 127.0.0.1 --port P -ngl 99 -c C -np 1,
// with C = max(context_length, 512).
std::vector<std::string> server_arguments(const std::filesystem::path& model_path, std::uint16_t port,
                                          std::uint32_t context_length);

// The program, its arguments and the variables added to the inherited environment: each
// library-path variable of the platform set to `library_folders` when that is not empty,
// and the API key.
platform::SpawnOptions server_command(const std::filesystem::path& program,
                                      const std::filesystem::path& model_path, std::uint16_t port,
                                      std::uint32_t context_length, const std::string& library_folders,
                                      const std::string& api_key);

struct ChatMessage {
  std::string role;
  std::string content;
};

// Exactly "messages", "stream": true, "stream_options": {"include_usage": true},
// "temperature" (the float widened to a double: 0.7f is written 0.699999988079071).
Json chat_request_body(const std::vector<ChatMessage>& messages, float temperature);

// POST to the chat endpoint with the JSON body and the bearer key; no overall timeout.
HttpRequest chat_request(std::uint16_t port, const std::string& api_key,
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
