/*
 * Offers the page three commands on the local API server: read its status, set it, and regenerate
 * its key. Each one forwards to the shared ApiService in the application state, which holds the
 * server's own state.
 */
#include "core/command_groups.h"

namespace tesmira::core {
namespace {

api::ApiService& service(App& app) { return *app.state().api_service; }

}  // namespace

std::vector<Command> api_server_commands() {
  return {
      {"get_api_server", Runs::Inline, {}, [](App& app, const Args&) { return service(app).status(); }},
      // Runs as a task: stopping waits for the answers in flight to end.
      {"set_api_server",
       Runs::Task,
       {{"enabled", ArgType::Bool}, {"port", ArgType::OptNumber}},
       [](App& app, const Args& args) -> Result<Json> {
         std::optional<std::uint16_t> port;
         if (auto n = args.opt_number("port")) {
           // The range is tested before the cast, so the cast fits; 8080.5 would truncate to 8080,
           // differ and be refused.
           if (*n < 1024 || *n > 65535 || *n != static_cast<double>(static_cast<long>(*n)))
             return err("El puerto debe ser un número entero entre 1024 y 65535.");
           port = static_cast<std::uint16_t>(*n);
         }
         return service(app).set(args.boolean("enabled"), port);
       }},
      {"regenerate_api_server_key",
       Runs::Inline,
       {},
       [](App& app, const Args&) { return service(app).regenerate_key(); }},
  };
}

}  // namespace tesmira::core
