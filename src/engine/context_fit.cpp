/*
 * Finds how much of a chat fits the context and supplies the token counts for that decision.
 * fit_history lists the turn starts, builds candidate prompts with sent_messages and has a
 * TokenCounter measure each one against the context less reply_reserve. server_token_counter
 * measures a prompt through two server calls, and TokenCache can wrap such a counter to add up
 * remembered per-message counts instead. A failed count travels up as nullopt and ends the search
 * as Uncounted.
 */
#include "engine/context_fit.h"

#include <algorithm>
#include <optional>

namespace tesmira::engine {

std::uint32_t reply_reserve(std::uint32_t context) {
  // A context of 2048 reserves 512; 128 is raised to 64, and 8192 is held to 1024.
  return std::clamp<std::uint32_t>(context / 4, 64, 1024);
}

std::vector<server_api::ChatMessage> sent_messages(const std::optional<server_api::ChatMessage>& system,
                                                   const std::vector<server_api::ChatMessage>& history,
                                                   std::size_t first_sent) {
  std::vector<server_api::ChatMessage> out;
  // The min keeps the unsigned subtraction from wrapping when first_sent lies past the end; the
  // extra slot is for the system prompt.
  out.reserve(history.size() - std::min(first_sent, history.size()) + 1);
  if (system) out.push_back(*system);
  for (std::size_t i = first_sent; i < history.size(); ++i) out.push_back(history[i]);
  return out;
}

HistoryFit fit_history(const std::optional<server_api::ChatMessage>& system,
                       const std::vector<server_api::ChatMessage>& history, std::uint32_t context,
                       const TokenCounter& count) {
  std::vector<std::size_t> starts;
  // Replies stay with the user message before them, so a cut never separates the two.
  for (std::size_t i = 0; i < history.size(); ++i)
    if (i == 0 || history[i].role == "user") starts.push_back(i);
  if (starts.empty()) return HistoryFit{HistoryFit::Kind::Fits, 0, 0};

  const std::size_t reserve = reply_reserve(context);
  // The 64-token floor can exceed a tiny context, where a plain subtraction would wrap to a huge
  // budget.
  const std::size_t budget = context > reserve ? context - reserve : 0;
  // The count of the prompt that starts at starts[k], when known.
  auto tokens_from = [&](std::size_t k) { return count(sent_messages(system, history, starts[k])); };

  const std::size_t last = starts.size() - 1;
  // The newest turn is the smallest prompt that may be sent, so if it is over budget no other cut
  // can help.
  const auto newest = tokens_from(last);
  if (!newest) return HistoryFit{HistoryFit::Kind::Uncounted, 0, 0};
  if (*newest > budget) return HistoryFit{HistoryFit::Kind::TooLong, starts[last], *newest};

  // Back from the newest turn with a doubling step until a start does not fit: a long chat
  // that sends only its last turns has only those counted (each message counted the first
  // time costs the server a round trip). starts[hi] fits; starts[lo], when set, does not.
  std::size_t hi = last, hi_tokens = *newest;
  std::optional<std::size_t> lo;
  // Counts the prompt from starts[k] and moves hi or lo there; false when it could not count.
  auto probe = [&](std::size_t k) {
    const auto t = tokens_from(k);
    if (!t) return false;
    if (*t <= budget) {
      hi = k;
      hi_tokens = *t;
    } else {
      lo = k;
    }
    return true;
  };
  // With ten starts, hi goes 9, 8, 6; if start 2 then fails, lo is 2 and the search below tries 4.
  // Reaching start 0 leaves lo unset and skips that search.
  for (std::size_t step = 1; hi > 0 && !lo; step *= 2)
    if (!probe(hi > step ? hi - step : 0)) return HistoryFit{HistoryFit::Kind::Uncounted, 0, 0};
  // Fewer messages never count more tokens.
  while (lo && hi - *lo > 1)
    if (!probe(*lo + (hi - *lo) / 2)) return HistoryFit{HistoryFit::Kind::Uncounted, 0, 0};
  return HistoryFit{HistoryFit::Kind::Fits, starts[hi], hi_tokens};
}

TokenCounter TokenCache::counter(const std::string& server, TokenCounter exact) {
  {
    std::lock_guard lock(mutex_);
    if (server != server_) {
      server_ = server;
      shared_.reset();
      singles_.clear();
    }
  }
  // The counter holds a pointer to this cache, which must outlive it.
  return [this, exact = std::move(exact)](
             const std::vector<server_api::ChatMessage>& messages) -> std::optional<std::size_t> {
    if (messages.empty()) return exact(messages);
    // Held through the calls to exact, so counts run one at a time and exact must not come back
    // into this cache.
    std::lock_guard lock(mutex_);
    if (!shared_) {
      const auto a = exact({{"user", "a"}});
      const auto b = exact({{"user", "b"}});
      const auto both = exact({{"user", "a"}, {"user", "b"}});
      // A failed measurement leaves shared_ unset, so the next count tries again.
      if (!a || !b || !both || *a + *b < *both) return std::nullopt;
      // If each alone counts 10 and both together 14, the shared part is 6; the pair is then
      // estimated as 11 + 11 - 6 = 16.
      shared_ = *a + *b - *both;
    }
    std::size_t total = 0;
    for (const auto& m : messages) {
      const auto n = single(m, exact);
      if (!n) return std::nullopt;
      total += *n + 1;
    }
    const std::size_t shared_parts = *shared_ * (messages.size() - 1);
    return total > shared_parts ? total - shared_parts : 0;
  };
}

// Runs with mutex_ already held by the counter's lambda.
std::optional<std::size_t> TokenCache::single(const server_api::ChatMessage& m, const TokenCounter& exact) {
  constexpr std::size_t kMaxEntries = 20000;
  // The NUL keeps the boundary between role and content in the key.
  const std::size_t key = std::hash<std::string>{}(m.role + '\0' + m.content);
  if (auto it = singles_.find(key); it != singles_.end()) return it->second;
  const auto n = exact({m});
  // Failures are not stored, so the message is asked about again next time.
  if (!n) return std::nullopt;
  if (singles_.size() >= kMaxEntries) singles_.clear();
  singles_.emplace(key, *n);
  return n;
}

TokenCounter server_token_counter(HttpClient& http, std::uint16_t port, std::string api_key) {
  return server_token_counter(http, server_api::local_base(port), std::move(api_key));
}

TokenCounter server_token_counter(HttpClient& http, std::string base, std::string api_key) {
  // The client is captured by reference and must outlive the returned counter.
  return [&http, base = std::move(base), key = std::move(api_key)](
             const std::vector<server_api::ChatMessage>& messages) -> std::optional<std::size_t> {
    constexpr std::chrono::milliseconds kTimeout{10000};
    const auto applied = server_api::call_json(http, base, key, "/apply-template",
                                               server_api::template_request_body(messages), kTimeout);
    if (!applied) return std::nullopt;
    auto prompt = server_api::applied_template(*applied);
    if (!prompt) return std::nullopt;
    // The chat endpoint tokenizes its prompt with the model's special tokens (BOS).
    const auto tokens = server_api::call_json(
        http, base, key, "/tokenize", Json{{"content", std::move(*prompt)}, {"add_special", true}}, kTimeout);
    if (!tokens) return std::nullopt;
    return server_api::token_count(*tokens);
  };
}

}  // namespace tesmira::engine
