// Commands as data: name, where it runs, argument schema, handler. Decoding and the
// channel's own errors happen once, here, before any handler.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "core/app.h"

namespace tesmira::core {

enum class Runs { Inline, Task };
enum class ArgType { Text, OptText, Bool, OptNumber, Record };

struct ArgSpec {
  std::string key;
  ArgType type;
};

// Arguments already checked against the command's schema.
class Args {
 public:
  explicit Args(const Json& object) : object_(object) {}
  std::string text(const std::string& key) const;
  std::optional<std::string> opt_text(const std::string& key) const;
  bool boolean(const std::string& key) const;
  std::optional<double> opt_number(const std::string& key) const;
  const Json& record(const std::string& key) const;

 private:
  const Json& object_;
};

// A result already written as compact JSON text, for answers large enough that building
// them as a JSON tree first would cost more than reading them (the chat list, a chat's
// messages, the search).
struct JsonText {
  std::string text;
};

// A command's handler: answers a JSON value or a JsonText; the channel gets the text.
class Handler {
 public:
  Handler() = default;
  template <class F>
  requires std::is_invocable_r_v<Result<Json>, F&, App&, const Args&> Handler(
      F f)  // NOLINT: implicit, so that a table entry names its function alone
      : run_([f = std::move(f)](App& app, const Args& args) -> Result<std::string> {
          Result<Json> r = f(app, args);
          if (!r) return r.take_error();
          return to_compact(*r);
        }) {}

  template <class F>
  requires std::is_invocable_r_v<Result<JsonText>, F&, App&, const Args&> Handler(F f)  // NOLINT
      : run_([f = std::move(f)](App& app, const Args& args) -> Result<std::string> {
          Result<JsonText> r = f(app, args);
          if (!r) return r.take_error();
          return std::move(r->text);
        }) {}

  // The result's compact JSON text, or the command's error text.
  Result<std::string> operator()(App& app, const Args& args) const { return run_(app, args); }

 private:
  std::function<Result<std::string>(App&, const Args&)> run_;
};

struct Command {
  std::string name;
  Runs runs;
  std::vector<ArgSpec> args;
  Handler handler;
};

// The channel's "invalid args" text.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

struct Reply {
  bool ok = false;
  // ok: the result as compact JSON text; otherwise the error text itself.
  std::string text;
};

class Dispatcher {
 public:
  Dispatcher(App& app, std::vector<Command> table);

  bool has(const std::string& name) const;
  // Where a command runs; nullopt for an unknown name.
  std::optional<Runs> runs(std::string_view name) const;
  // Delivers exactly one reply (from the main executor or a worker thread), unless the
  // process ends first. `args` is the invocation's parsed JSON object.
  void invoke(const std::string& name, CheckedJson args, std::function<void(Reply)> reply);

 private:
  App& app_;
  std::map<std::string, Command, std::less<>> table_;
};

// Every command that the back end serves.
std::vector<Command> command_table();

}  // namespace tesmira::core
