// The command surface under malformed calls from 16 clients at once, with event listeners
// connecting and dropping: every call is answered in time with one of the channel's
// statuses, the process neither dies nor keeps the memory, and it still serves a normal
// call afterwards. TESMIRA_SOAK=long makes it 100,000 calls (TESMIRA_FUZZ_CALLS any number);
// TESMIRA_SOAK_SEED repeats a run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "soak/soak.h"
#include "support/app_process.h"
#include "support/download_server.h"
#include "support/raw_http.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;
using Rng = std::mt19937_64;

#if defined(__SANITIZE_ADDRESS__)
// Switches off the resident-memory limit at the end of the test; the other checks run in both
// builds.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// 33,554,432 bytes. It has to equal the server's own limit, since at_the_cap() expects this size
// to pass the length check and over_the_cap() expects one byte more to get a 413.
constexpr std::size_t kBodyCap = 32u << 20;
constexpr int kClients = 16;
constexpr int kListeners = 2;
// Far above any answer here; a call that takes longer counts as a hang.
constexpr std::chrono::seconds kCallDeadline{30};

using Clock = std::chrono::steady_clock;
using soak::seconds_since;

std::string json_quoted(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// Every byte outside the unreserved set is sent percent-encoded, so the name the server
// decodes is exactly the one generated.
std::string percent_encoded(std::string_view name) {
  // The loop's unsigned char matters: as a negative plain char, a byte above 0x7F would be invalid
  // for isalnum and would index before the table. Byte 0xC3 becomes "%C3": 0xC3 >> 4 is 12, 'C',
  // and 0xC3 & 15 is 3.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Ids seen in answers, so that some calls reach real chats, folders and messages.
class IdPool {
 public:
  // Keeps at most 256 ids. Once full, next_ walks round the vector, so the oldest id is replaced
  // first and the pool follows the records made most recently. Duplicates are stored as they come.
  void add(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (ids_.size() < 256)
      ids_.push_back(id);
    else
      ids_[next_++ % ids_.size()] = id;
  }
  // Walks an answer by its shape: an object gives its own "id" if that is a string, then whatever
  // hangs under the four listed keys; other members are not entered, and scalars give nothing. The
  // lock is taken inside add() for one id at a time, so the recursion never holds the
  // non-recursive mutex.
  void harvest(const Json& v) {
    if (v.is_object()) {
      if (auto it = v.find("id"); it != v.end() && it->is_string()) add(it->get<std::string>());
      for (const char* key : {"chat", "message", "userMessage", "assistantMessage"})
        if (auto it = v.find(key); it != v.end()) harvest(*it);
    } else if (v.is_array()) {
      // Eight elements per array keep one long listing from pushing everything else out of the 256
      // places.
      for (std::size_t i = 0; i < v.size() && i < 8; ++i) harvest(v[i]);
    }
  }
  // Hands out a copy, because another client may overwrite the slot as soon as the lock is
  // released. With an empty pool it gives nullopt, and text() then falls through to a catalog id.
  std::optional<std::string> pick(Rng& rng) {
    std::lock_guard lock(mutex_);
    if (ids_.empty()) return std::nullopt;
    return ids_[rng() % ids_.size()];
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;
  std::size_t next_ = 0;
};

struct Call {
  std::string what;        // for the report of a failure
  std::string request;     // the bytes sent
  // exchange() reports any status outside this set, so it must hold every legitimate outcome and
  // no more.
  std::set<int> statuses;  // the answers that are right for it
  // While false, a 400 must carry the "Command ... not found" text. A call refused with 401, 403
  // or 413 never gets as far as that check.
  bool known_command = false;
};

// Builds malformed (and some well-formed) calls from the app's own command table.
class CallMaker {
 public:
  // The table and the pool are held by reference and must outlive the maker. The pool is shared
  // between threads under its own lock, whereas the generator has none, so each client thread
  // needs a maker of its own.
  CallMaker(const std::vector<core::Command>& table, int port, std::string token, fs::path sandbox,
            std::vector<std::string> catalog_ids, IdPool& pool, std::uint64_t seed)
      : table_(table),
        port_(port),
        token_(std::move(token)),
        sandbox_(std::move(sandbox)),
        catalog_ids_(std::move(catalog_ids)),
        pool_(pool),
        rng_(seed) {}

  // Of 100 rolls, 0 to 7 give an unknown command, 8 to 17 a real command with a body that is no
  // argument object, and 18 to 99 a real command with fuzzed arguments.
  Call next() {
    Call call;
    std::string name;
    std::string body;
    const unsigned pick = roll(100);
    if (pick < 8) {
      name = near_miss_name();
      body = roll(2) ? "{}" : arguments(table_[roll(table_.size())]);
      call.what = "unknown command";
    } else {
      const core::Command& cmd = table_[roll(table_.size())];
      name = cmd.name;
      call.known_command = true;
      if (pick < 18) {
        body = whole_body();
        call.what = cmd.name + " with a malformed body";
      } else {
        body = arguments(cmd);
        call.what = cmd.name + " with fuzzed arguments";
      }
    }
    // Must come last: it picks the expected statuses from known_command and adds its suffix to the
    // description already in call.what.
    headers_and_body(call, name, body);
    return call;
  }

  // Every command with each of its arguments in turn given a value of each JSON type (the
  // others fitting): a value of a type the argument does not take is never a success.
  std::vector<Call> every_type_of_every_argument() {
    // One sample value, with the argument types for which a 200 is acceptable. An empty set means
    // that no argument may take it.
    struct Kind {
      const char* what;
      std::string value;
      std::set<core::ArgType> taken_by;
    };
    using A = core::ArgType;
    const std::vector<Kind> kinds = {
        {"null", "null", {A::OptText, A::OptNumber}},
        {"a boolean", "true", {A::Bool}},
        {"an integer", "7", {A::OptNumber}},
        {"an integer beyond 64 bits", "18446744073709551616", {A::OptNumber}},
        {"a number beyond a double", "1e400", {A::OptNumber}},
        {"a text", "\"texto\"", {A::Text, A::OptText}},
        {"an array", "[\"texto\"]", {}},
        {"an object", "{}", {A::Record}},
        {"100,000 levels", nested(100000, false, true), {}},
    };
    // Nine calls for each argument in the table; a command without arguments adds none.
    std::vector<Call> calls;
    for (const auto& cmd : table_)
      for (const auto& arg : cmd.args)
        for (const auto& kind : kinds) {
          std::string body = "{";
          // The argument under test is recognised by its address, which works because both loops
          // go through the same cmd.args by reference. The comma is left out while the body is
          // still just "{".
          for (const auto& other : cmd.args)
            body += (body.size() > 1 ? "," : "") + json_quoted(other.key) + ":" +
                    (&other == &arg ? kind.value : fitting(other.type));
          body += "}";
          Call call;
          call.what = cmd.name + " with " + arg.key + " as " + kind.what;
          call.known_command = true;
          // Host and token are right and no Origin is sent, so the answer depends on the arguments
          // and not on the channel's guards.
          call.request = request_head(cmd.name, host(), "Bearer " + token_, "", body.size()) + body;
          // Even a value of the right type may be refused, as the other arguments come from
          // fitting() with hostile content; hence 200 or 400 there, and 400 alone for a wrong
          // type.
          call.statuses = kind.taken_by.count(arg.type) ? std::set<int>{200, 400} : std::set<int>{400};
          calls.push_back(std::move(call));
        }
    return calls;
  }

  // A body of exactly the cap: accepted by the channel, judged by the reader or the command.
  Call at_the_cap(bool brackets) {
    Call call;
    std::string body;
    if (brackets) {
      // None of the brackets is closed, so this can never be complete JSON; the reader has to
      // refuse it however deep it has gone.
      body.assign(kBodyCap, '[');
      call.what = "32 MiB of '['";
    } else {
      const std::string head = "{\"chatId\":\"";
      // The head is 11 bytes and the closing quote and brace are 2, so 33,554,419 'x' bring the
      // body to exactly the cap.
      body = head + std::string(kBodyCap - head.size() - 2, 'x') + "\"}";
      call.what = "get_chat with a 32 MiB id";
    }
    call.known_command = true;
    call.request =
        request_head(brackets ? "create_folder" : "get_chat", host(), "Bearer " + token_, "", body.size()) +
        body;
    call.statuses = {400};
    return call;
  }

  // One byte over the cap: refused on the head; a start of the body follows.
  Call over_the_cap() {
    Call call;
    call.what = "a body one byte over 32 MiB";
    // The head announces 33,554,433 bytes but only 1 MiB follows. A server that waited for the
    // whole body would never answer, and the call would end as a hang.
    call.request =
        request_head("list_chats", host(), "Bearer " + token_, "", kBodyCap + 1) + std::string(1 << 20, '{');
    call.statuses = {413};
    return call;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Gives 0 to n - 1. n must not be 0, since the remainder would be undefined.
  unsigned roll(std::size_t n) { return static_cast<unsigned>(rng_() % n); }
  bool chance(unsigned percent) { return roll(100) < percent; }

  // Takes the raw name and encodes it here. An empty auth or origin leaves its header out, while
  // Host is written even when empty. The length is passed apart from the body so that
  // over_the_cap() can announce more than it sends.
  std::string request_head(const std::string& name, const std::string& host, const std::string& auth,
                           const std::string& origin, std::size_t length) const {
    std::string head = "POST /api/invoke/" + percent_encoded(name) + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!auth.empty()) head += "Authorization: " + auth + "\r\n";
    if (!origin.empty()) head += "Origin: " + origin + "\r\n";
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    return head;
  }

  // Most calls pass the channel's guards; some fail one of them, in the order the server
  // checks them (Host and Origin, then the token).
  void headers_and_body(Call& call, const std::string& name, const std::string& body) {
    // Both spellings of the loopback host, with the port, have to pass the guard, as does the
    // matching Origin.
    std::string host_value = chance(50) ? host() : "localhost:" + std::to_string(port_);
    std::string auth = "Bearer " + token_;
    std::string origin = chance(20) ? "http://127.0.0.1:" + std::to_string(port_) : "";
    bool forbidden = false;
    bool unauthorized = false;
    // Three in 100 get a bad Host, three a bad Origin and four a bad token. At most one guard
    // fails in a call, so the status expected is unambiguous.
    const unsigned guard = roll(100);
    if (guard < 3) {
      static const char* hosts[] = {"evil.example", "127.0.0.1", "127.0.0.1:1", "localhost", "[::1]:80", ""};
      host_value = hosts[roll(std::size(hosts))];
      forbidden = true;
    } else if (guard < 6) {
      static const char* origins[] = {"http://evil.example", "null", "https://127.0.0.1", "http://localhost"};
      origin = origins[roll(std::size(origins))];
      forbidden = true;
    } else if (guard < 10) {
      // Near misses of the right header: missing, without a token, a character short or long, with
      // the scheme in lower case or another scheme, and a wrong token of the right length.
      const std::string wrong[] = {"",
                                   "Bearer",
                                   "Bearer " + token_.substr(1),
                                   "bearer " + token_,
                                   "Bearer " + token_ + "0",
                                   "Basic " + token_,
                                   "Bearer " + std::string(token_.size(), '0')};
      auth = wrong[roll(std::size(wrong))];
      unauthorized = true;
    }
    call.request = request_head(name, host_value, auth, origin, body.size()) + body;
    // A guard's refusal takes precedence over the command, so a near-miss name with a bad token
    // expects 401, not 400. Past the guards an unknown name can only give 400, while fuzzed
    // arguments for a real command may happen to be valid.
    if (forbidden)
      call.statuses = {403};
    else if (unauthorized)
      call.statuses = {401};
    else if (!call.known_command)
      call.statuses = {400};
    else
      call.statuses = {200, 400};
    if (forbidden || unauthorized) call.what += " (refused by its head)";
  }

  // Damages a real name in one of ten ways. The result may hold any byte, NUL and '/' included, or
  // be empty; request_head() encodes it, so it cannot break the request line.
  std::string near_miss_name() {
    std::string name = table_[roll(table_.size())].name;
    switch (roll(10)) {
      case 0: name[roll(name.size())] ^= 0x20; break;  // a letter's case, or '_' to DEL
      case 1: name.erase(roll(name.size()), 1); break;
      case 2: name += roll(2) ? "s" : "_"; break;
      case 3: name.insert(roll(name.size() + 1), 1, static_cast<char>(roll(256))); break;
      case 4: name = name + "/" + name; break;
      // The explicit length is needed: built from the literal alone, the string would end at the
      // NUL and be empty.
      case 5: name.insert(roll(name.size() + 1), std::string("\0", 1)); break;
      case 6: name += "\n"; break;
      case 7: name = "\xff\xfe" + name; break;
      case 8: name = roll(2) ? "" : "../" + name; break;
      default: name = name.substr(0, roll(name.size())); break;
    }
    // A change can land on another real command, or leave the name as it was; the added "x" turns
    // it into an unknown one again, as the caller expects a 400.
    for (const auto& c : table_)
      if (c.name == name) name += "x";
    return name;
  }

  // A text as a JSON literal: ids seen before, catalog ids, and texts no page would send.
  std::string text() {
    // Four rolls in 20 look for an id seen before, so a fifth of the texts can reach live records.
    // Cases 4 to 15 take one roll each, and the last four give random printable text.
    switch (roll(20)) {
      case 0:
      case 1:
      case 2:
      case 3:
        if (auto id = pool_.pick(rng_)) return json_quoted(*id);
        [[fallthrough]];
      case 4: return json_quoted(catalog_ids_[roll(catalog_ids_.size())]);
      case 5: {
        // One character becomes a random lower-case letter, so "fuzz-tiny" may turn into
        // "fuzz-tinq" or, in the other form, "local:fuzz-tinq.gguf".
        std::string s = catalog_ids_[roll(catalog_ids_.size())];
        s[roll(s.size())] = static_cast<char>('a' + roll(26));
        return json_quoted(roll(2) ? s : "local:" + s + ".gguf");
      }
      // The escape is legal JSON, but the decoded text has a NUL in the middle, where code that
      // treats it as a C string would cut it short.
      case 6: return "\"abc\\u0000def\"";
      case 7: return "\"\\u0000\"";
      case 8: {
        // Sequences that are not valid UTF-8. The quotes are added by hand so that the bytes go
        // out exactly as listed.
        static const char* invalid[] = {"\xff",     "\xc3(", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                        "\xc0\xaf", "a\x80z"};
        return std::string("\"") + invalid[roll(std::size(invalid))] + "\"";
      }
      // Half of a surrogate pair on its own: the escape is well formed, but it stands for no
      // character.
      case 9: return roll(2) ? "\"\\ud800\"" : "\"x\\udc00y\"";
      case 10: return "\"\x01\"";  // a raw control character
      case 11: return json_quoted(std::string(1 + roll(65536), roll(2) ? 'a' : ' '));
      case 12: return json_quoted("ñandú 🦙 «hola»");
      case 13: return roll(2) ? "\"\"" : "\"   \"";
      case 14: {
        // Fragments with a meaning in SQL strings, LIKE patterns or full-text queries; a command
        // has to take them as plain text or refuse them.
        static const char* search[] = {"' OR 1=1 --", "%", "_",     "\"", "NEAR(",   "*",  "a OR b", "-x",
                                       "^",           ":", "a AND", "(",  "title:x", "\\", "a\"b",   "🦙*"};
        return json_quoted(search[roll(std::size(search))]);
      }
      case 15: {
        static const char* paths[] = {
            "../../etc/passwd",  "/",   ".",    "..", "~", "local:", "local:../x.gguf",
            "local:/etc/passwd", "a/b", "C:\\x"};
        return json_quoted(paths[roll(std::size(paths))]);
      }
      default: {
        std::string s;
        const unsigned n = roll(24);
        // Codes 0x20 to 0x7E, which include the quote and the backslash, so the result needs
        // json_quoted().
        for (unsigned i = 0; i < n; ++i) s += static_cast<char>(0x20 + roll(95));
        return json_quoted(s);
      }
    }
  }

  // The literals stay text all the way into the body. Passing them through a numeric type would
  // round or lose the very values that matter here, those at the edges of 32 and 64 bits and of a
  // double.
  std::string number() {
    static const char* numbers[] = {
        "0", "-0", "1", "-1", "0.5", "1e3", "1E+2", "2.5e-7", "4294967295", "4294967296",
        "9223372036854775807", "-9223372036854775808", "18446744073709551615",
        // beyond 64 bits, and beyond a double
        "18446744073709551616", "-9223372036854775809", "123456789012345678901234567890", "1e400", "-1e400",
        "1e-400", "0.00000000000000000000000000000000000000000000001"};
    return numbers[roll(std::size(numbers))];
  }

  // With depth 2, objects and closed, the result is {"a":{"a":1}}. Without closed it stops after
  // the 1 and is cut-off JSON. It builds in a loop, so 100,000 levels cost this process no stack.
  std::string nested(std::size_t depth, bool objects, bool closed) {
    std::string open = objects ? "{\"a\":" : "[";
    std::string s;
    s.reserve(depth * (open.size() + 1) + 1);
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    if (closed) s.append(depth, objects ? '}' : ']');
    return s;
  }

  // A deep value: within the bound, just over it, or 100,000 levels.
  std::string deep() {
    // Given directly as an argument, the value sits inside the body's own object, which adds a
    // level: 127 becomes 128 and 129 becomes 130. One in ten is left unclosed.
    const std::size_t depths[] = {127, 129, 1000, 100000};
    return nested(depths[roll(std::size(depths))], roll(2), !chance(10));
  }

  // A random value of any JSON type, small.
  std::string any(int level = 0) {
    // Past level 2 only the scalar cases 0 to 4 can come up, which is what ends the recursion
    // through arrays and object().
    switch (roll(level > 2 ? 5 : 8)) {
      case 0: return "null";
      case 1: return roll(2) ? "true" : "false";
      case 2: return number();
      case 3:
      case 4: return text();
      case 5: {
        std::string s = "[";
        for (unsigned i = 0, n = roll(4); i < n; ++i) s += (i ? "," : "") + any(level + 1);
        return s + "]";
      }
      case 6: return object(level + 1);
      default: return chance(20) ? deep() : "{}";
    }
  }

  // The keys are pasted between quotes as they stand, so the two with a backslash reach the reader
  // as JSON escapes. The same key may be drawn twice in one object.
  std::string object(int level) {
    static const char* keys[] = {"a",           "",  "id",      "chatId",  "__proto__",
                                 "constructor", "ñ", "\\u0000", "x\\ud800"};
    std::string s = "{";
    for (unsigned i = 0, n = roll(4); i < n; ++i)
      s += std::string(i ? "," : "") + "\"" + keys[roll(std::size(keys))] + "\":" + any(level + 1);
    return s + "}";
  }

  // A value of the type the argument asks for, with hostile content.
  std::string fitting(core::ArgType type) {
    switch (type) {
      case core::ArgType::Text: return text();
      case core::ArgType::OptText: return chance(20) ? "null" : text();
      case core::ArgType::Bool: return roll(2) ? "true" : "false";
      case core::ArgType::OptNumber: return chance(20) ? "null" : number();
      case core::ArgType::Record: return settings_record();
    }
    // Reached only by a type without a case above.
    return "null";
  }

  // The settings record's real keys with values of every type; a folder is always one
  // inside the sandbox.
  std::string settings_record() {
    static const char* keys[] = {"modelsDir",    "autoUnloadMinutes", "activeModelId", "onboardingCompleted",
                                 "systemPrompt", "temperature",       "contextLength", "unknownKey"};
    std::string s = "{";
    bool first = true;
    // Each key is present six times in ten, so most records are partial.
    for (const char* key : keys) {
      if (!chance(60)) continue;
      std::string value;
      // This key never gets any() or text(): those can produce "/" or "..", and the app would take
      // a folder outside the sandbox as its own. The choices are empty, null, a number, or models0
      // to models2 in the sandbox.
      if (std::string(key) == "modelsDir") {
        const unsigned k = roll(4);
        value = k == 0   ? "\"\""
                : k == 1 ? "null"
                : k == 2 ? "7"
                         : json_quoted((sandbox_ / ("models" + std::to_string(roll(3)))).native());
      } else {
        // Starting any() at level 2 leaves room for one small container, whose members are then
        // scalars.
        value = chance(50) ? any(2) : (std::string(key) == "systemPrompt" ? text() : number());
      }
      s += std::string(first ? "" : ",") + "\"" + key + "\":" + value;
      first = false;
    }
    return s + "}";
  }

  // The command's arguments: each missing, fitting, of another type, or given twice.
  std::string arguments(const core::Command& cmd) {
    std::string s = "{";
    bool first = true;
    auto member = [&](const std::string& key, const std::string& value) {
      s += std::string(first ? "" : ",") + json_quoted(key) + ":" + value;
      first = false;
    };
    for (const auto& arg : cmd.args) {
      // Per argument: 12 in 100 missing, 43 fitting, 37 of any type, and 8 given twice.
      const unsigned how = roll(100);
      if (how < 12) continue;
      if (how < 55) {
        member(arg.key, fitting(arg.type));
      } else if (how < 92) {
        member(arg.key, any());
      } else {
        // The same key twice in one object, first fitting and then random. Whichever of the two
        // the reader keeps, the answer must still be a 200 or a 400.
        member(arg.key, fitting(arg.type));
        member(arg.key, any());
      }
    }
    // A member the command does not list; "chatid" differs from the real key only in the case of
    // one letter.
    if (chance(15)) member(chance(50) ? "extra" : "chatid", any());
    return s + "}";
  }

  // Bodies that are not an argument object at all.
  std::string whole_body() {
    static const char* bodies[] = {"",           "null",           "[]",          "\"x\"",      "42",
                                   "{",          "{\"a\":",        "{}x",         "{,}",        "{'a':1}",
                                   "{\"a\":1,}", "\xEF\xBB\xBF{}", "{\"a\" 1}",   "\xff\xfe{}", "{}{}",
                                   "[{}]",       "{\"a\":tru}",    "{\"a\":nul}", " \t\r\n "};
    // A quarter deep values, a quarter up to 255 random bytes, and half from the table.
    switch (roll(4)) {
      case 0: return deep();
      case 1: {
        std::string s(roll(256), '\0');
        for (auto& c : s) c = static_cast<char>(roll(256));
        return s;
      }
      default: return bodies[roll(std::size(bodies))];
    }
  }

  const std::vector<core::Command>& table_;
  int port_;
  std::string token_;
  fs::path sandbox_;
  std::vector<std::string> catalog_ids_;
  IdPool& pool_;
  Rng rng_;
};

// Shared by all client and listener threads, which change it under the mutex. The test reads it
// without the lock only after joining them.
struct Tally {
  std::mutex mutex;
  std::map<int, long> statuses;  // 0: no answer (connection failed or closed without one)
  std::vector<std::string> faults;
  long hangs = 0;
  long listener_connections = 0;
  double slowest_seconds = 0;

  // Takes the lock itself, so it must not be called with the mutex held. After 20 faults further
  // ones are dropped, which keeps a broken run readable; the first is always kept, and one is
  // enough to fail the test.
  void fault(std::string text) {
    std::lock_guard lock(mutex);
    if (faults.size() < 20) faults.push_back(std::move(text));
  }
};

// Sends one call and checks its answer.
void exchange(const Call& call, int port, IdPool& pool, Tally& tally) {
  const auto started = Clock::now();
  RawConnection conn(port);
  std::optional<std::string> answer;
  if (conn.connected()) {
    conn.send(call.request);  // a refused body may be cut short; the answer still comes
    answer = conn.until_close(kCallDeadline);
  }
  const double seconds = seconds_since(started);
  const int status = answer ? answer_status(*answer) : 0;
  {
    // The block ends before the first fault(), which locks the same mutex.
    std::lock_guard lock(tally.mutex);
    ++tally.statuses[status];
    if (conn.connected() && !answer) ++tally.hangs;
    tally.slowest_seconds = std::max(tally.slowest_seconds, seconds);
  }
  const std::string head = call.what + ": ";
  if (!conn.connected()) return tally.fault(head + "could not connect");
  if (!answer) return tally.fault(head + "no answer within " + std::to_string(kCallDeadline.count()) + " s");
  if (!call.statuses.count(status))
    return tally.fault(head + "status " + std::to_string(status) + ": " + answer->substr(0, 300));
  // A refusal by a guard or by size is judged by its status alone.
  if (status != 200 && status != 400) return;
  const std::string_view body = answer_body(*answer);
  if (answer->find("\r\nX-Tesmira-Event-Seq: ") == std::string::npos)
    tally.fault(head + "no X-Tesmira-Event-Seq");
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value instead of
  // throwing out of the client thread.
  const Json value = Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded())
    return tally.fault(head + "the answer is not JSON: " + std::string(body.substr(0, 300)));
  if (status == 400 && !value.is_string())
    return tally.fault(head + "a 400 whose body is not a text: " + value.dump().substr(0, 300));
  if (!call.known_command) {
    // The value is certain to be a string here: an unknown command allows only 400, and a 400 with
    // any other body has already returned.
    const std::string text = value.get<std::string>();
    // The length test keeps size() - 10 from wrapping round on a short text, which would make
    // substr throw.
    if (text.rfind("Command ", 0) != 0 || text.size() < 10 || text.substr(text.size() - 10) != " not found")
      tally.fault(head + "unexpected text " + text.substr(0, 300));
  }
  if (status == 200) pool.harvest(value);
}

// Connects to the event stream, waits for its first message (or not), and drops it.
void listen_and_drop(int port, const std::string& token, Rng& rng, Tally& tally) {
  RawConnection conn(port);
  // One connection in five uses a token without its first two characters and has to get a 401.
  const bool right = rng() % 5 != 0;
  std::string target = "/api/events?token=" + (right ? token : token.substr(2));
  std::string extra;
  // A third of the connections ask for no position; the rest ask for one that is too large,
  // negative, not a number, or plain 1. With the right token, the stream must still open with
  // stream-start.
  switch (rng() % 6) {
    case 0: extra = "Last-Event-ID: 99999999999999999999999\r\n"; break;
    case 1: extra = "Last-Event-ID: -1\r\n"; break;
    case 2: target += "&lastEventId=abc"; break;
    case 3: target += "&lastEventId=1"; break;
    default: break;
  }
  if (!conn.connected() || !conn.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(port) + "\r\n" + extra + "\r\n")) {
    tally.fault("event stream: could not connect");
    return;
  }
  {
    std::lock_guard lock(tally.mutex);
    ++tally.listener_connections;
  }
  if (!right) {
    const int status = conn.status();
    if (status != 401) tally.fault("event stream with a wrong token: status " + std::to_string(status));
    return;
  }
  if (rng() % 4 == 0) return;  // gone before reading anything
  const std::string got = conn.until("event: stream-start", kCallDeadline);
  if (answer_status(got) != 200 || got.find("event: stream-start") == std::string::npos)
    tally.fault("event stream: no stream-start: " + got.substr(0, 200));
  // Holds the stream open for up to 199 ms before dropping it, so that listeners overlap with the
  // calls and with each other.
  std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
}

class FuzzCommandSurface : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app's working folder, HOME and data folder are the sandbox's; the folder opener
    // is a stand-in, the picker finds no display, and the catalog points at a loopback server.
    for (const char* d : {"data", "home", "bin", "work"}) fs::create_directories(sandbox_ / d);
    // Appends its arguments to a file named "opened" beside itself. It is found before any real
    // opener because bin comes first in the PATH given to the app.
    write_text(sandbox_ / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
    fs::permissions(sandbox_ / "bin" / "xdg-open", fs::perms::owner_all);
    const std::vector<std::pair<std::string, std::uint32_t>> models = {{"fuzz-tiny", 1}, {"fuzz-small", 2}};
    std::vector<CatalogFixture> entries;
    for (const auto& [id, seed] : models) {
      // The served file and the catalog entry must agree on the size, 64 KiB, and on the address.
      files_.serve("/" + id + ".gguf", bytes_content(gguf_bytes(64 * 1024, seed)));
      entries.push_back(
          CatalogFixture{id, id, id + ".gguf", files_.url("/" + id + ".gguf"), 64 * 1024, 0.1, "Q4_K_M"});
      catalog_ids_.push_back(id);
    }
    write_catalog_override(sandbox_ / "data", entries);

    const char* path = std::getenv("PATH");
    AppProcess::Options o = soak::without_events(sandbox_ / "data");
    o.env = {{"HOME", (sandbox_ / "home").native()},
             {"XDG_DATA_HOME", (sandbox_ / "home" / "share").native()},
             {"DISPLAY", ""},
             {"WAYLAND_DISPLAY", ""},
             {"PATH", (sandbox_ / "bin").native() + ":" + (path ? path : "/usr/bin:/bin")}};
    const fs::path before = fs::current_path();
    // The working folder belongs to the whole process and a child inherits it, so it is changed
    // only while the app starts and then put back.
    fs::current_path(sandbox_ / "work");
    app_ = std::make_unique<AppProcess>(o);
    fs::current_path(before);
    // The fuzz starts from a models folder inside the sandbox, one of the three that
    // settings_record() can choose. If this fails, the test body does not run.
    ASSERT_EQ(
        app_->invoke("update_settings",
                     Json{{"newSettings",
                           {{"modelsDir", (sandbox_ / "models0").native()}, {"onboardingCompleted", true}}}})
            .status,
        200);
  }

  // The order counts: sandbox_ refers into sandbox_dir_, and app_, declared last, is destroyed
  // first, while its folder and the file server still exist.
  TempDir sandbox_dir_;
  const fs::path& sandbox_ = sandbox_dir_.path();
  DownloadServer files_;
  std::vector<std::string> catalog_ids_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(FuzzCommandSurface, MalformedCallsAreAnsweredAndLeaveTheProcessWell) {
  // Each client and listener draws from a generator of its own, seeded from the run's.
  Rng run_rng = soak::generator("fuzz_command_surface");
  // Every generator derives from this one number: the sweep and the placement use it as is, the
  // clients add 1 to 16, and the listeners 1000 and 1001, so no two threads share a sequence.
  const std::uint64_t seed = run_rng();
  const char* wanted = std::getenv("TESMIRA_FUZZ_CALLS");
  // A non-empty TESMIRA_FUZZ_CALLS wins over the long run's 100,000 and the default 2,000. Text
  // that is not a number gives 0, which the check against the sweep's size rejects.
  const long calls = wanted && *wanted ? std::atol(wanted) : soak::long_run() ? 100000 : 2000;

  const std::vector<core::Command> table = core::command_table();
  IdPool pool;
  // Some real records for the calls to find.
  for (int i = 0; i < 4; ++i) {
    pool.harvest(app_->invoke("create_folder", Json{{"name", "Carpeta " + std::to_string(i)}}).body);
    const auto chat = app_->invoke("create_chat", Json{{"title", "Chat " + std::to_string(i)}});
    pool.harvest(chat.body);
    pool.harvest(
        app_->invoke("add_message", Json{{"chatId", chat.body["id"]}, {"role", "user"}, {"content", "hola"}})
            .body);
  }
  ASSERT_EQ(app_->invoke("list_chats").status, 200);

  const pid_t pid = app_->pid();
  // The baseline is taken after the first records and a listing, so the cost of serving those is
  // not charged to the fuzz.
  const long before_kib = resident_kib(pid);
  const long before_anon_kib = proc_status_kib(pid, "RssAnon:");
  // If the peak cannot be reset, the figure covers the whole life of the process, and the report
  // says so.
  const bool peak_reset = reset_peak_resident(pid);
  Tally tally;
  const auto started = Clock::now();

  // The calls begin with the sweep of every argument's types, shared out among the clients.
  const std::vector<Call> sweep =
      CallMaker(table, app_->port(), app_->token(), sandbox_, catalog_ids_, pool, seed)
          .every_type_of_every_argument();
  // The three bodies at and over the cap go out at random moments after it.
  Rng placement(seed);
  // Maps a call's number to the kind of large body: 0 for brackets, 1 for the long id, 2 for over
  // the cap.
  std::map<long, int> big_calls;
  const long swept = static_cast<long>(sweep.size());
  // Guarantees at least four numbers after the sweep. With fewer than three the loop below could
  // never place all the bodies, and with none its remainder would divide by zero.
  ASSERT_GT(calls, swept + 3);
  for (int kind = 0; big_calls.size() < 3;)
    if (big_calls
            .emplace(swept + static_cast<long>(placement() % static_cast<std::uint64_t>(calls - swept)), kind)
            .second)
      ++kind;
  // The next call number, handed out by next++, so that each number goes to exactly one client
  // whichever is free.
  std::atomic<long> next{0};
  std::atomic<bool> fuzzing{true};

  std::vector<std::thread> listeners;
  for (int i = 0; i < kListeners; ++i)
    listeners.emplace_back([&, i] {
      Rng rng(seed + 1000 + static_cast<std::uint64_t>(i));
      while (fuzzing) listen_and_drop(app_->port(), app_->token(), rng, tally);
    });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      CallMaker maker(table, app_->port(), app_->token(), sandbox_, catalog_ids_, pool,
                      seed + 1 + static_cast<std::uint64_t>(i));
      for (long n; (n = next++) < calls;) {
        // The map and the sweep are no longer changed once the threads start, so the clients read
        // them without a lock.
        auto big = big_calls.find(n);
        const Call call = n < swept                ? sweep[static_cast<std::size_t>(n)]
                          : big == big_calls.end() ? maker.next()
                          : big->second == 2       ? maker.over_the_cap()
                                                   : maker.at_the_cap(big->second == 0);
        exchange(call, app_->port(), pool, tally);
      }
    });
  // The listeners must outlast the clients so that connections keep dropping for the whole fuzz,
  // and the flag must be cleared before they are joined, or the joins would never return.
  for (auto& t : clients) t.join();
  fuzzing = false;
  for (auto& t : listeners) t.join();
  const double seconds = seconds_since(started);

  // Afterwards: a normal call is served, and the process gives back what the fuzz took.
  const auto normal = app_->invoke("list_chats", Json::object(), std::chrono::seconds(30));
  EXPECT_EQ(normal.status, 200) << normal.raw;
  EXPECT_TRUE(normal.body.is_array()) << normal.raw;
  const long peak_kib = peak_resident_kib(pid);
  const long after_kib = resident_kib(pid);
  const long anon_kib = proc_status_kib(pid, "RssAnon:");
  const long file_kib = proc_status_kib(pid, "RssFile:");

  std::printf(
      "fuzz: %ld calls (%ld of them every JSON type for every argument) in %.1f s, %ld event-stream "
      "connections, %zu requests to the catalog's file server, "
      "slowest answer %.2f s\n",
      calls, swept, seconds, tally.listener_connections, files_.request_count(), tally.slowest_seconds);
  std::printf("fuzz statuses:");
  for (const auto& [status, count] : tally.statuses) std::printf(" %d: %ld", status, count);
  std::printf(
      "\nfuzz resident memory: before %ld KiB, peak %ld KiB%s, after %ld KiB (%+ld KiB; "
      "anonymous %ld KiB before, %ld after; file-backed %ld after)%s\n",
      before_kib, peak_kib, peak_reset ? "" : " (process lifetime)", after_kib, after_kib - before_kib,
      before_anon_kib, anon_kib, file_kib, kSanitized ? " [sanitizer build: not judged]" : "");
  std::error_code ec;
  std::uintmax_t store_bytes = 0;
  for (const char* f : {"tesmira.db", "tesmira.db-wal"})
    store_bytes += fs::file_size(sandbox_ / "data" / f, ec) * !ec;
  std::printf("fuzz store afterwards: %ju KiB\n", store_bytes / 1024);
  std::fflush(stdout);

  // Faults are only collected in the threads; here they become test failures, on the main thread.
  for (const auto& f : tally.faults) ADD_FAILURE() << f;
  EXPECT_EQ(tally.hangs, 0);
  // Unlike the capped fault list, these counts cover every call, and status 0, no answer, fails
  // here too.
  for (const auto& [status, count] : tally.statuses)
    EXPECT_TRUE(status == 200 || status == 400 || status == 401 || status == 403 || status == 413)
        << count << " answers with status " << status;
  // The sanitizer's quarantine keeps freed memory: only the plain build is judged.
  if (!kSanitized) {
    // The figures are in KiB, so the limit is 50 MiB of growth over the baseline, however many
    // calls were made.
    EXPECT_LT(after_kib - before_kib, 50 * 1024);
  }
  // After all this the app must still shut down in order: only an exit code of 0 on SIGTERM
  // passes, and an empty result fails.
  EXPECT_EQ(app_->stop(SIGTERM), std::optional<int>(0));
}

}  // namespace
}  // namespace tesmira::testing
