// The one-pass reader of streamed lines must read exactly what a full JSON parse reads.
#include <gtest/gtest.h>

#include "engine/server_api.h"

namespace tesmira::engine::server_api {
namespace {

// The oracle: a whole document parsed by the app's bounded reader, fields taken from it.
StreamLine through_document(std::string_view payload) {
  StreamLine out;
  const auto parsed = parse_json(payload);
  if (!parsed || !parsed->is_object()) return out;
  const Json& j = *parsed;
  out.kind = StreamLine::Kind::Chunk;
  if (auto t = j.find("timings"); t != j.end() && t->is_object())
    if (auto p = t->find("predicted_per_second"); p != t->end() && p->is_number() && p->get<double>() > 0)
      out.chunk.predicted_per_second = p->get<double>();
  if (auto u = j.find("usage"); u != j.end() && u->is_object())
    if (auto c = u->find("completion_tokens");
        c != u->end() && c->is_number_unsigned() && c->get<std::uint64_t>() > 0)
      out.chunk.completion_tokens = c->get<std::uint64_t>();
  if (auto c = j.find("choices"); c != j.end() && c->is_array() && !c->empty() && (*c)[0].is_object())
    if (auto d = (*c)[0].find("delta"); d != (*c)[0].end() && d->is_object())
      if (auto t = d->find("content");
          t != d->end() && t->is_string() && !t->get_ref<const std::string&>().empty())
        out.chunk.content = t->get<std::string>();
  return out;
}

TEST(StreamLine, AgreesWithAFullParse) {
  // A reply piece inside `levels` containers in all, as deep as the bound allows and past it.
  const auto piece_within = [](std::size_t levels) {
    return R"({"choices":[{"delta":{"content":"hondo"}}],"x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  const std::vector<std::string> payloads = {
      piece_within(kMaxJsonDepth),
      piece_within(kMaxJsonDepth + 1),
      R"({"choices":[{"delta":{"content":"hondo"}}],"x":)" + std::string(100000, '[') +
          std::string(100000, ']') + "}",
      R"({"choices":[{"delta":{"content":"Hola"}}]})",
      R"({"choices":[{"delta":{"role":"assistant","content":""}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00"}}],"created":1})",
      R"({"choices":[{"delta":{}}],"usage":{"completion_tokens":12,"prompt_tokens":3},"timings":{"predicted_per_second":87.54}})",
      R"({"timings":{"predicted_per_second":0},"usage":{"completion_tokens":0}})",
      R"({"timings":{"predicted_per_second":-3.5},"usage":{"completion_tokens":-2}})",
      R"({"timings":{"predicted_per_second":12},"usage":{"completion_tokens":7.0}})",
      R"({"timings":{"predicted_per_second":1e2},"usage":{"completion_tokens":18446744073709551615}})",
      R"({"usage":{"completion_tokens":18446744073709551616}})",
      R"({"timings":"fast","usage":[1],"choices":{"delta":{"content":"x"}}})",
      R"({"choices":[]})",
      R"({"choices":[5,{"delta":{"content":"second"}}]})",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":null})",
      R"({"choices":[{"delta":{"content":"a","content":""}}]})",
      R"({"choices":[{"delta":{"content":"a"},"delta":{"x":1}}]})",
      R"({"timings":{"predicted_per_second":5},"timings":{"predicted_per_second":"x"}})",
      R"({"usage":{"completion_tokens":5},"usage":{}})",
      R"({"nested":{"choices":[{"delta":{"content":"no"}}]}, "x":[[[{"a":[true,false,null]}]]]})",
      R"(  {"choices" : [ { "delta" : { "content" : "espacios" } } ] }  )",
      R"({})",
      R"([])",
      R"("texto")",
      R"(42)",
      R"({"choices":[{"delta":{"content":"a"}}]} x)",
      R"({"choices":[{"delta":{"content":"a"}},]})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":-})",
      R"({"a":1e})",
      R"({"a":"\x"})",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00"})",
      R"({"a":"\u12"})",
      "{\"a\":\"tab\there\"}",
      R"({"a":tru})",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({"a":[1 2]})",
      R"({"choices":[{"delta":{"content":"sin cerrar"}})",
      R"({'a':1})",
  };
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.substr(0, 160));
    const StreamLine fast = read_stream_line("data: " + p);
    const StreamLine slow = through_document(p);
    EXPECT_EQ(fast.kind, slow.kind);
    EXPECT_EQ(fast.chunk.content, slow.chunk.content);
    EXPECT_EQ(fast.chunk.completion_tokens, slow.chunk.completion_tokens);
    EXPECT_EQ(fast.chunk.predicted_per_second, slow.chunk.predicted_per_second);
  }
}

TEST(StreamLine, LinePrefixAndDone) {
  struct Case {
    std::string line;
    StreamLine::Kind kind;
  };
  const std::vector<Case> cases = {
      {"data: [DONE]", StreamLine::Kind::Done},
      {"  data:[DONE]  \r", StreamLine::Kind::Done},
      {"data: [DONE] x", StreamLine::Kind::Ignored},
      {"data:", StreamLine::Kind::Ignored},
      {"dat", StreamLine::Kind::Ignored},
      {"event: data", StreamLine::Kind::Ignored},
      {": comment", StreamLine::Kind::Ignored},
      {"", StreamLine::Kind::Ignored},
      {"DATA: {}", StreamLine::Kind::Ignored},
      {"data:{}", StreamLine::Kind::Chunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(read_stream_line(c.line).kind, c.kind);
  }
  // Invalid UTF-8 is replaced before reading, as the page would show it.
  const auto repaired = read_stream_line("data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}");
  EXPECT_EQ(repaired.chunk.content, std::string("a\xef\xbf\xbd"));
}

}  // namespace
}  // namespace tesmira::engine::server_api
