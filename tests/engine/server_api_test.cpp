#include <gtest/gtest.h>

#include "engine/server_api.h"

namespace tesmira::engine::server_api {
namespace {

TEST(ServerApi, UrlsAndChatRequest) {
  EXPECT_EQ(health_url(41234), "http://127.0.0.1:41234/health");
  EXPECT_EQ(chat_url(41234), "http://127.0.0.1:41234/v1/chat/completions");

  const std::vector<ChatMessage> messages = {
      {"system", "Eres breve."}, {"user", "¿Hola?"}, {"assistant", "Hola."}};
  struct Case {
    float temperature;
    std::string written;
  };
  for (const Case& c : std::vector<Case>{
           {0.7f, "0.699999988079071"}, {0.0f, "0.0"}, {1.5f, "1.5"}, {0.1f, "0.10000000149011612"}}) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(
        to_compact(chat_request_body(messages, c.temperature)),
        R"({"messages":[{"role":"system","content":"Eres breve."},{"role":"user","content":"¿Hola?"},)"
        R"({"role":"assistant","content":"Hola."}],"stream":true,"stream_options":{"include_usage":true},)"
        R"("temperature":)" +
            c.written + "}");
  }

  const HttpRequest r = chat_request(41234, "abc123", messages, 0.7f);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:41234/v1/chat/completions");
  EXPECT_EQ(r.body, to_compact(chat_request_body(messages, 0.7f)));
  EXPECT_EQ(r.headers,
            (std::vector<std::string>{"Content-Type: application/json", "Accept: text/event-stream",
                                      "Authorization: Bearer abc123"}));
  EXPECT_FALSE(r.timeout.has_value()) << "a reply may take as long as it takes";
}

TEST(ServerApi, StreamLines) {
  using Kind = StreamLine::Kind;
  struct Case {
    std::string name;
    std::string line;
    Kind kind;
    std::optional<std::string> content;
    std::optional<double> speed;
    std::optional<std::uint64_t> tokens;
  };
  const std::vector<Case> cases = {
      {"piece", R"(data: {"choices":[{"delta":{"content":"Hola"}}]})", Kind::Chunk, "Hola", {}, {}},
      {"no blank after the colon",
       R"(data:{"choices":[{"delta":{"content":" mundo"}}]})",
       Kind::Chunk,
       " mundo",
       {},
       {}},
      {"surrounding white space and CR",
       "  data:   {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}  \r",
       Kind::Chunk,
       "x",
       {},
       {}},
      {"done", "data: [DONE]", Kind::Done, {}, {}, {}},
      {"done without blank", "data:[DONE]  ", Kind::Done, {}, {}, {}},
      {"usage and timings",
       R"(data: {"choices":[],"usage":{"completion_tokens":12},"timings":{"predicted_per_second":87.65}})",
       Kind::Chunk,
       {},
       87.65,
       12},
      {"zero speed and zero tokens are not kept",
       R"(data: {"usage":{"completion_tokens":0},"timings":{"predicted_per_second":0}})",
       Kind::Chunk,
       {},
       {},
       {}},
      {"negative tokens are not kept",
       R"(data: {"usage":{"completion_tokens":-3}})",
       Kind::Chunk,
       {},
       {},
       {}},
      {"text tokens are not kept",
       R"(data: {"usage":{"completion_tokens":"7"},"timings":{"predicted_per_second":"9"}})",
       Kind::Chunk,
       {},
       {},
       {}},
      {"empty content is no piece",
       R"(data: {"choices":[{"delta":{"content":""}}]})",
       Kind::Chunk,
       {},
       {},
       {}},
      {"only the first choice counts",
       R"(data: {"choices":[{"delta":{}},{"delta":{"content":"b"}}]})",
       Kind::Chunk,
       {},
       {},
       {}},
      {"null content", R"(data: {"choices":[{"delta":{"content":null}}]})", Kind::Chunk, {}, {}, {}},
      {"broken JSON", R"(data: {"choices": [)", Kind::Ignored, {}, {}, {}},
      {"JSON that is not an object", "data: 42", Kind::Ignored, {}, {}, {}},
      {"event name line", "event: message", Kind::Ignored, {}, {}, {}},
      {"comment line", ": ping", Kind::Ignored, {}, {}, {}},
      {"empty line", "", Kind::Ignored, {}, {}, {}},
      {"bare data:", "data:", Kind::Ignored, {}, {}, {}},
      {"case matters", "DATA: [DONE]", Kind::Ignored, {}, {}, {}},
      {"invalid UTF-8 is replaced",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}",
       Kind::Chunk,
       "a\xEF\xBF\xBD",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamLine got = read_stream_line(c.line);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.chunk.content, c.content);
    EXPECT_EQ(got.chunk.predicted_per_second, c.speed);
    EXPECT_EQ(got.chunk.completion_tokens, c.tokens);
  }
}

TEST(ServerApi, LinesCutAcrossChunks) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // complete lines, in order
  };
  const std::vector<Case> cases = {
      {"whole lines", {"a\nb\n"}, {"a", "b"}},
      {"a line cut in two", {"da", "ta: x\n"}, {"data: x"}},
      {"byte by byte", {"h", "i", "\n", "\n", "y"}, {"hi", ""}},
      {"unfinished tail is kept", {"uno\ndo", "s"}, {"uno"}},
      {"a multi-byte character cut in two", {"\xC3", "\xB1\n"}, {"\xC3\xB1"}},
      {"CR stays for the reader to trim", {"a\r\n"}, {"a\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter split;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      split.append(chunk);
      while (auto line = split.next_line()) got.push_back(*line);
    }
    EXPECT_EQ(got, c.lines);
  }
}

TEST(ServerApi, LaunchPlanFromTheMachineAndTheModel) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  const hardware::CpuCores fifteen{15, 15, 15};
  struct Case {
    std::string what;
    double busy;
    bool from_environment;
    std::optional<std::uint32_t> threads;
  };
  for (const auto& c : std::vector<Case>{{"idle: llama.cpp's own count", 0, false, std::nullopt},
                                         {"one CPU busy", 1, false, 14},
                                         {"half busy", 7.5, false, 7},
                                         {"twice its cores busy", 30, false, 1},
                                         {"the user's LLAMA_ARG_THREADS", 0, true, std::nullopt}}) {
    SCOPED_TRACE(c.what);
    LaunchFacts facts;
    facts.file_bytes = kGiB;
    facts.cores = fifteen;
    facts.system_budget_bytes = 16 * kGiB;
    facts.busy_cpus = c.busy;
    facts.threads_from_environment = c.from_environment;
    EXPECT_EQ(plan_launch(facts).threads, c.threads);
  }

  // Partly on a discrete GPU, the layers there leave system memory for the prompt cache:
  // the file's own layer count decides how much each takes.
  LaunchFacts big;
  big.file_bytes = 12 * kGiB;
  big.gpus = {{"RTX", hardware::GpuKind::Discrete, 8 * kGiB}};
  big.cores = fifteen;
  big.system_budget_bytes = 14 * kGiB;
  const auto assumed = plan_launch(big).cache_ram_mib;
  big.layer_count = 80;
  const auto read = plan_launch(big).cache_ram_mib;
  ASSERT_TRUE(assumed && read);
  EXPECT_NE(*assumed, *read);
  EXPECT_EQ(*read,
            hardware::prompt_cache_mib(hardware::footprint_of(big.file_bytes, 0, 80),
                                       hardware::plan_placement(hardware::footprint_of(big.file_bytes, 0, 80),
                                                                big.gpus, big.system_budget_bytes),
                                       big.gpus, big.system_budget_bytes));
}

TEST(ServerApi, ArgumentsNameTheModelByItsAlias) {
  struct Case {
    std::string alias;
    std::vector<std::string> head;  // up to --host
  };
  const std::vector<Case> cases = {
      {"qwen2.5-7b-instruct", {"-m", "/m/q.gguf", "--alias", "qwen2.5-7b-instruct", "--host"}},
      {"Mi modelo.gguf", {"-m", "/m/q.gguf", "--alias", "Mi modelo.gguf", "--host"}},
      // llama-server would read two aliases; the file's path is the better name then.
      {"uno,dos.gguf", {"-m", "/m/q.gguf", "--host"}},
      {"", {"-m", "/m/q.gguf", "--host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    LaunchPlan plan;
    plan.use_gpu = false;
    plan.alias = c.alias;
    plan.threads = 3;
    const auto args = server_arguments("/m/q.gguf", 4321, 2048, plan);
    ASSERT_GE(args.size(), c.head.size());
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + c.head.size()), c.head);
    const std::vector<std::string> tail(args.end() - 4, args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-np", "1", "-t", "3"}));
  }
}

}  // namespace
}  // namespace tesmira::engine::server_api
