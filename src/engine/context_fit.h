// Which part of a conversation goes to the server: the newest whole turns whose tokens,
// counted by the server's own template and tokenizer, leave room for a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/http.h"
#include "engine/server_api.h"

namespace tesmira::engine {

// The room a reply always has: a quarter of the context, at least 64 and at most 1,024
// tokens. A reply may run past it up to the context's end; the next turn then leaves out
// old turns until the reserve is free again.
std::uint32_t reply_reserve(std::uint32_t context);

// The tokens of a whole prompt (template applied, generation prompt added); nullopt when
// the server could not count them.
using TokenCounter = std::function<std::optional<std::size_t>(const std::vector<server_api::ChatMessage>&)>;

struct HistoryFit {
  enum class Kind {
    Fits,       // history[first_sent..] with the system prompt fits
    TooLong,    // the system prompt and the newest message alone do not fit
    Uncounted,  // the server could not count: everything is sent
  };
  Kind kind = Kind::Fits;
  std::size_t first_sent = 0;     // index in history
  std::size_t prompt_tokens = 0;  // of what is sent (0 when uncounted)
};

// `history` is oldest first and ends with the newest user message; a turn starts at a
// user message, and the first message always starts one. The oldest whole turns are left
// out first. The counts go back from the newest turn with a doubling step, then a binary
// search between the last start that fits and the first that does not: a few dozen for a
// chat of thousands of turns, and only the newest turns' messages are counted when the
// older ones are left out.
HistoryFit fit_history(const std::optional<server_api::ChatMessage>& system,
                       const std::vector<server_api::ChatMessage>& history, std::uint32_t context,
                       const TokenCounter& count);

// The messages that fit_history chose, the system prompt first.
std::vector<server_api::ChatMessage> sent_messages(const std::optional<server_api::ChatMessage>& system,
                                                   const std::vector<server_api::ChatMessage>& history,
                                                   std::size_t first_sent);

// Counts through the running server: /apply-template, then /tokenize of its text.
TokenCounter server_token_counter(HttpClient& http, std::uint16_t port, std::string api_key);
// The same through a server at `base` (another machine's).
TokenCounter server_token_counter(HttpClient& http, std::string base, std::string api_key);

// Each message counted once by the server, for as long as the same server runs: counting
// a whole 100-turn prompt costs the server tens of milliseconds per count, a new message
// alone well under one. A prompt is then the sum of its messages' prompts less the part
// they all share (the start and the generation prompt), counted once, plus one token per
// message for a join the tokenizer may draw differently in the whole.
class TokenCache {
 public:
  // A counter over the cache for the server named by `server` (its key); a new server
  // empties it.
  TokenCounter counter(const std::string& server, TokenCounter exact);

 private:
  std::optional<std::size_t> single(const server_api::ChatMessage& m, const TokenCounter& exact);

  std::mutex mutex_;
  std::string server_;
  std::optional<std::size_t> shared_;
  std::unordered_map<std::size_t, std::size_t> singles_;  // by a hash of role and content
};

}  // namespace tesmira::engine
