#include "core/command_groups.h"

namespace tesmira::core {

std::vector<Command> command_table() {
  std::vector<Command> table;
  for (auto group : {settings_commands, store_commands, catalog_commands, engine_commands, download_commands,
                     exchange_commands, api_server_commands, remote_server_commands})
    for (auto& c : group()) table.push_back(std::move(c));
  return table;
}

}  // namespace tesmira::core
