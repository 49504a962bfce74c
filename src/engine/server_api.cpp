#include "engine/server_api.h"

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace tesmira::engine::server_api {

std::string local_base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string health_url(std::uint16_t port) { return local_base(port) + "/health"; }

std::string chat_url(std::uint16_t port) { return chat_url(local_base(port)); }

std::string chat_url(const std::string& base) { return base + "/v1/chat/completions"; }

std::vector<std::string> server_arguments(const std::filesystem::path& model_path, std::uint16_t port,
                                          std::uint32_t context_length, const LaunchPlan& plan) {
  // The path goes through as the file system's own bytes: a lossy conversion would name
  // a different file.
  std::vector<std::string> args = {"-m", model_path.native()};
  // llama-server splits the alias at commas: a name with one is left out whole.
  if (!plan.alias.empty() && plan.alias.find(',') == std::string::npos)
    args.insert(args.end(), {"--alias", plan.alias});
  args.insert(args.end(), {"--host", "127.0.0.1", "--port", std::to_string(port)});
  // Before --device: the other machines' devices exist only once --rpc has added them.
  if (!plan.rpc_servers.empty()) args.insert(args.end(), {"--rpc", join(plan.rpc_servers, ",")});
  // --fit changes only what the command line leaves unset: no -ngl, so that it sets the layers.
  if (plan.use_gpu)
    args.insert(args.end(), {"--fit", "on"});
  else if (!plan.rpc_devices.empty())
    args.insert(args.end(), {"--device", join(plan.rpc_devices, ","), "--fit", "on"});
  else
    args.insert(args.end(), {"--device", "none", "-ngl", "0"});
  args.insert(args.end(), {"-c", std::to_string(std::max(context_length, kMinContextLength)), "-np", "1"});
  // llama.cpp's own polling stays: with no more threads than idle cores it costs nothing,
  // while waking sleeping threads at every step slows a small model.
  if (plan.threads) args.insert(args.end(), {"-t", std::to_string(*plan.threads)});
  if (plan.cache_ram_mib) args.insert(args.end(), {"--cache-ram", std::to_string(*plan.cache_ram_mib)});
  return args;
}

LaunchPlan plan_launch(const LaunchFacts& facts) {
  LaunchPlan plan;
  plan.use_gpu = facts.acceleration == settings::Acceleration::Automatic;
  if (!facts.threads_from_environment)
    plan.threads = hardware::generation_threads(facts.cores, facts.busy_cpus, facts.file_bytes);
  plan.rpc_servers = facts.rpc_servers;
  plan.rpc_devices = facts.rpc_devices;
  // What the other machines take leaves this one: the rest is planned as before.
  const auto model = hardware::without_remote_share(
      hardware::footprint_of(facts.file_bytes, facts.estimated_ram_gb, facts.layer_count),
      facts.rpc_free_bytes);
  const auto& gpus = plan.use_gpu ? facts.gpus : std::vector<hardware::GpuInfo>{};
  const auto placement = hardware::plan_placement(model, gpus, facts.system_budget_bytes);
  plan.cache_ram_mib = hardware::prompt_cache_mib(model, placement, gpus, facts.system_budget_bytes);
  return plan;
}

platform::SpawnOptions server_command(const std::filesystem::path& program,
                                      const std::filesystem::path& model_path, std::uint16_t port,
                                      std::uint32_t context_length, const LaunchPlan& plan,
                                      const std::string& library_folders, const std::string& api_key) {
  platform::SpawnOptions o;
  o.program = program.native();
  o.args = server_arguments(model_path, port, context_length, plan);
  if (!library_folders.empty())
    for (const auto& var : platform::library_path_variables()) o.env.emplace_back(var, library_folders);
  o.env.emplace_back(kApiKeyVariable, api_key);
  return o;
}

std::optional<Json> call_json(HttpClient& http, std::uint16_t port, const std::string& api_key,
                              const std::string& path, const std::optional<Json>& body,
                              std::chrono::milliseconds timeout) {
  return call_json(http, local_base(port), api_key, path, body, timeout);
}

WholeAnswer fetch_whole(HttpClient& http, const HttpRequest& request, std::size_t limit) {
  WholeAnswer a;
  HttpHandlers h;
  h.on_response = [&](const HttpResponseHead& head) {
    a.status = head.status;
    return true;
  };
  h.on_body = [&](std::string_view chunk) {
    if (limit != std::string::npos && a.body.size() + chunk.size() > limit) return false;
    a.body.append(chunk);
    return true;
  };
  a.result = http.perform(request, h);
  return a;
}

std::optional<Json> call_json(HttpClient& http, const std::string& base, const std::string& api_key,
                              const std::string& path, const std::optional<Json>& body,
                              std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = body ? "POST" : "GET";
  r.url = base + path;
  r.timeout = timeout;
  if (body) {
    r.headers.push_back("Content-Type: application/json");
    r.body = to_compact(*body);
  }
  if (!api_key.empty()) r.headers.push_back("Authorization: Bearer " + api_key);
  const WholeAnswer a = fetch_whole(http, r);
  if (a.result.outcome != HttpOutcome::Completed || a.status < 200 || a.status > 299) return std::nullopt;
  auto parsed = parse_json(a.body);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

namespace {

std::optional<std::uint32_t> positive_u32(const Json& j) {
  if (!j.is_number_integer()) return std::nullopt;
  const auto v = j.get<std::int64_t>();
  if (v <= 0 || v > 0xFFFFFFFF) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::uint32_t> slot_context(const Json& props) {
  if (!props.is_object()) return std::nullopt;
  auto settings = props.find("default_generation_settings");
  if (settings == props.end() || !settings->is_object()) return std::nullopt;
  auto n = settings->find("n_ctx");
  return n == settings->end() ? std::nullopt : positive_u32(*n);
}

std::optional<std::uint32_t> trained_context(const Json& models) {
  if (!models.is_object()) return std::nullopt;
  auto data = models.find("data");
  if (data == models.end() || !data->is_array() || data->empty() || !(*data)[0].is_object())
    return std::nullopt;
  auto meta = (*data)[0].find("meta");
  if (meta == (*data)[0].end() || !meta->is_object()) return std::nullopt;
  auto n = meta->find("n_ctx_train");
  return n == meta->end() ? std::nullopt : positive_u32(*n);
}

std::optional<std::string> applied_template(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto prompt = answer.find("prompt");
  if (prompt == answer.end() || !prompt->is_string()) return std::nullopt;
  return prompt->get<std::string>();
}

std::optional<std::size_t> token_count(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto tokens = answer.find("tokens");
  if (tokens == answer.end() || !tokens->is_array()) return std::nullopt;
  return tokens->size();
}

Json template_request_body(const std::vector<ChatMessage>& messages) {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(Json{{"role", m.role}, {"content", m.content}});
  return Json{{"messages", std::move(list)}};
}

Json chat_request_body(const std::vector<ChatMessage>& messages, float temperature) {
  Json body = template_request_body(messages);
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  body["temperature"] = static_cast<double>(temperature);
  return body;
}

HttpRequest chat_request(std::uint16_t port, const std::string& api_key,
                         const std::vector<ChatMessage>& messages, float temperature) {
  return chat_request(local_base(port), api_key, messages, temperature);
}

HttpRequest chat_request(const std::string& base, const std::string& api_key,
                         const std::vector<ChatMessage>& messages, float temperature) {
  HttpRequest r;
  r.method = "POST";
  r.url = chat_url(base);
  r.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
  if (!api_key.empty()) r.headers.push_back("Authorization: Bearer " + api_key);
  r.body = to_compact(chat_request_body(messages, temperature));
  return r;
}

std::optional<std::string> LineSplitter::next_line() {
  const auto nl = buffer_.find('\n', start_);
  if (nl == std::string::npos) {
    // Keep the unfinished tail only; drop what was already handed out.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    return std::nullopt;
  }
  std::string line = buffer_.substr(start_, nl - start_);
  start_ = nl + 1;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return line;
}

namespace {

// Reads one streamed JSON object in a single pass without building a document (this
// runs once per reply piece) and keeps the three fields the engine uses. It accepts
// exactly the JSON that the app's bounded parser (parse_json) accepts; as with a parsed document, a member
// given twice counts with its last value.
class FieldScanner {
 public:
  explicit FieldScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // False when the text is not one JSON object.
  bool scan(StreamChunk& out) {
    skip_ws();
    if (p_ == end_ || *p_ != '{') return false;
    if (!value(Where::Top)) return false;
    skip_ws();
    if (p_ != end_) return false;
    out = chunk_;
    return true;
  }

 private:
  // Where a value sits, as far as the three fields are concerned.
  enum class Where { Other, Top, Timings, Speed, Usage, Tokens, Choices, FirstChoice, Delta, Content };

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(*p_++);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
  }

  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string after its opening quote; decoded into `out` when given.
  bool string(std::string* out) {
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (out) out->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) put_utf8(*out, cp);
          continue;
        }
        default: return false;
      }
      if (out) *out += plain;
    }
  }

  // A number; sets the field when it sits at one.
  bool number(Where where) {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      is_float = true;
    }
    if (where != Where::Speed && where != Where::Tokens) return true;
    // from_chars, unlike strtod, does not follow the process locale.
    if (where == Where::Speed) {
      double v = 0;
      const auto r = std::from_chars(start, p_, v);
      if (r.ec == std::errc{} && v > 0) chunk_.predicted_per_second = v;
      return true;
    }
    // An unsigned integer that fits 64 bits; anything else is not a token count.
    if (negative || is_float) return true;
    std::uint64_t v = 0;
    const auto r = std::from_chars(start, p_, v);
    if (r.ec == std::errc{} && v > 0) chunk_.completion_tokens = v;
    return true;
  }

  static Where member(Where parent, const std::string& key) {
    switch (parent) {
      case Where::Top:
        if (key == "timings") return Where::Timings;
        if (key == "usage") return Where::Usage;
        if (key == "choices") return Where::Choices;
        return Where::Other;
      case Where::Timings: return key == "predicted_per_second" ? Where::Speed : Where::Other;
      case Where::Usage: return key == "completion_tokens" ? Where::Tokens : Where::Other;
      case Where::FirstChoice: return key == "delta" ? Where::Delta : Where::Other;
      case Where::Delta: return key == "content" ? Where::Content : Where::Other;
      default: return Where::Other;
    }
  }

  // A value at `where` replaces whatever an earlier member of the same name gave.
  void forget(Where where) {
    switch (where) {
      case Where::Timings:
      case Where::Speed: chunk_.predicted_per_second.reset(); break;
      case Where::Usage:
      case Where::Tokens: chunk_.completion_tokens.reset(); break;
      case Where::Choices:
      case Where::FirstChoice:
      case Where::Delta:
      case Where::Content: chunk_.content.reset(); break;
      default: break;
    }
  }

  bool value(Where where) {
    forget(where);
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        // Nested no deeper than any JSON the app reads from outside.
        if (depth_ == kMaxJsonDepth) return false;
        ++depth_;
        const bool ok = *p_ == '{' ? object(where) : array(where);
        --depth_;
        return ok;
      }
      case '"': {
        ++p_;
        if (where != Where::Content) return string(nullptr);
        std::string text;
        if (!string(&text)) return false;
        if (!text.empty()) chunk_.content = std::move(text);
        return true;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(where);
    }
  }

  bool object(Where where) {
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      std::string key;
      if (!string(&key)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(member(where, key))) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  bool array(Where where) {
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (std::size_t index = 0;; ++index) {
      if (!value(where == Where::Choices && index == 0 ? Where::FirstChoice : Where::Other)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  StreamChunk chunk_;
};

}  // namespace

StreamLine read_stream_line(std::string_view raw_line) {
  StreamLine out;
  std::string repaired;
  if (!is_valid_utf8(raw_line)) {
    repaired = utf8_lossy(raw_line);
    raw_line = repaired;
  }
  const std::string_view line = trim(raw_line);
  if (line.size() < 5 || !starts_with(line, "data:")) return out;
  const std::string_view payload = trim(line.substr(5));
  if (payload == "[DONE]") {
    out.kind = StreamLine::Kind::Done;
    return out;
  }
  if (!FieldScanner(payload).scan(out.chunk)) return out;
  out.kind = StreamLine::Kind::Chunk;
  return out;
}

}  // namespace tesmira::engine::server_api
