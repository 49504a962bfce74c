// Each module's commands, gathered into the one table by command_table().
#pragma once

#include <vector>

#include "core/dispatcher.h"

namespace tesmira::core {

std::vector<Command> settings_commands();
std::vector<Command> store_commands();
std::vector<Command> catalog_commands();
std::vector<Command> engine_commands();
std::vector<Command> download_commands();
std::vector<Command> exchange_commands();
std::vector<Command> api_server_commands();
std::vector<Command> remote_server_commands();

}  // namespace tesmira::core
