#include "core/dispatcher.h"

#include <thread>

namespace tesmira::core {

std::string Args::text(const std::string& key) const { return object_.at(key).get<std::string>(); }

std::optional<std::string> Args::opt_text(const std::string& key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

bool Args::boolean(const std::string& key) const { return object_.at(key).get<bool>(); }

std::optional<double> Args::opt_number(const std::string& key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::nullopt;
  return it->get<double>();
}

const Json& Args::record(const std::string& key) const { return object_.at(key); }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

namespace {

const char* json_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

// The channel's check of one invocation against the schema; nullopt when it passes.
std::optional<std::string> check_args(const Command& cmd, const CheckedJson& args) {
  if (!args.value.is_object())
    return "invalid args for command `" + cmd.name + "`: expected a JSON object, found " +
           json_type(args.value);
  if (args.duplicate_key_path) {
    const std::string& path = *args.duplicate_key_path;
    const std::string top = path.substr(0, path.find('/'));
    for (const auto& arg : cmd.args) {
      if (arg.key != top) continue;
      if (top == path) return invalid_args(top, cmd.name, "duplicate key `" + top + "`");
      return invalid_args(top, cmd.name, "duplicate field `" + path.substr(top.size() + 1) + "`");
    }
  }
  for (const auto& arg : cmd.args) {
    auto it = args.value.find(arg.key);
    const bool absent = it == args.value.end();
    const bool null = !absent && it->is_null();
    const std::string missing = "command " + cmd.name + " missing required key " + arg.key;
    auto wrong = [&](const char* expected) {
      return invalid_args(arg.key, cmd.name,
                          std::string("invalid type: ") + json_type(*it) + ", expected " + expected);
    };
    switch (arg.type) {
      case ArgType::Text:
        if (absent) return invalid_args(arg.key, cmd.name, missing);
        if (!it->is_string()) return wrong("a string");
        break;
      case ArgType::OptText:
        if (!absent && !null && !it->is_string()) return wrong("a string or null");
        break;
      case ArgType::Bool:
        if (absent) return invalid_args(arg.key, cmd.name, missing);
        if (!it->is_boolean()) return wrong("a boolean");
        break;
      case ArgType::OptNumber:
        if (!absent && !null && !it->is_number()) return wrong("a number or null");
        break;
      case ArgType::Record:
        if (absent) return invalid_args(arg.key, cmd.name, missing);
        if (!it->is_object()) return wrong("an object");
        break;
    }
  }
  return std::nullopt;
}

Reply run_command(App& app, const Command& cmd, const CheckedJson& args) {
  if (auto problem = check_args(cmd, args)) return Reply{false, std::move(*problem)};
  try {
    Result<std::string> r = cmd.handler(app, Args(args.value));
    if (r) return Reply{true, std::move(r).value()};
    return Reply{false, r.error()};
  } catch (const std::exception& e) {
    return Reply{false, std::string("internal error in command `") + cmd.name + "`: " + e.what()};
  }
}

}  // namespace

Dispatcher::Dispatcher(App& app, std::vector<Command> table) : app_(app) {
  for (auto& c : table) {
    std::string name = c.name;
    table_.emplace(std::move(name), std::move(c));
  }
}

bool Dispatcher::has(const std::string& name) const { return table_.count(name) != 0; }

std::optional<Runs> Dispatcher::runs(std::string_view name) const {
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  return it->second.runs;
}

void Dispatcher::invoke(const std::string& name, CheckedJson args, std::function<void(Reply)> reply) {
  auto it = table_.find(name);
  if (it == table_.end()) {
    reply(Reply{false, "Command " + name + " not found"});
    return;
  }
  const Command* cmd = &it->second;
  if (cmd->runs == Runs::Inline) {
    app_.main().post([this, cmd, args = std::move(args), reply = std::move(reply)] {
      reply(run_command(app_, *cmd, args));
    });
  } else {
    std::thread([this, cmd, args = std::move(args), reply = std::move(reply)] {
      reply(run_command(app_, *cmd, args));
    }).detach();
  }
}

}  // namespace tesmira::core
