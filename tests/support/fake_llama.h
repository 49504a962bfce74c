// The scripted llama-server double (build/test-programs/fake_llama_server) and helpers
// to put it where the engine looks for llama-server.
//
// Script keys (all optional), read from the JSON file named by FAKE_LLAMA_SCRIPT:
//   "lines": ["text" | {"to": "stdout"|"stderr", "text"|"hex": ...}]  printed at start
//   "quiet": true             no lines of its own (the "listening" line)
//   "exit_code": N            exit with N right after the lines, before listening
//   "ready_after_ms": MS      /health answers 503 before MS; "never_ready": true for ever
//   "exit_after_ms": MS       the server dies on its own (status 3) after MS
//   "dump": PATH              writes {"argv", "env" {LD_LIBRARY_PATH, DYLD_LIBRARY_PATH,
//                             DYLD_FALLBACK_LIBRARY_PATH, LLAMA_API_KEY}, "pid", "pgid",
//                             "grandchild_pid", "fds" (descriptors open at start)}
//   "grandchild": true        leaves a second process in its group
//   "ignore_sigterm": true    the server and its grandchild ignore SIGTERM
//   "check_gguf": false       do not refuse a model file without the GGUF magic
//   "request_log": PATH       one JSON line per chat request: {"authorization",
//                             "content_type", "body"}
//   "chat": {"status": 200, "content_type": ..., "body": "...(non-2xx)", "body_hex": HEX,
//            "head_delay_ms": MS, "chunks": ["raw bytes" | {"data", "delay_ms"}],
//            "pieces": N, "delay_ms": MS, "broken_json": true,
//            "end": "close" | "cut" | "hang"}
// Without "chunks" the reply is N pieces "p1".."pN" as llama-server streams them, then a
// usage/timings object and "data: [DONE]" (for "end": "close"). FAKE_LLAMA_BEHAVIOUR adds
// short forms on top (see the program's header comment).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace tesmira::testing {

std::filesystem::path fake_llama_server_path();

// Writes dir/fake-script.json and an executable dir/<name> that runs the double with it
// (a shell script that execs). Answers the program's path.
// With an empty behaviour, FAKE_LLAMA_BEHAVIOUR of the environment applies.
std::filesystem::path install_fake_server(const std::filesystem::path& dir, const Json& script,
                                          const std::string& behaviour = "",
                                          const std::string& name = "llama-server");

// A copy of build/tesmira in dir/bin with the double as its llama-server, for tests of
// the real binary over HTTP. Answers dir/bin/tesmira.
std::filesystem::path install_app_with_fake_server(const std::filesystem::path& dir, const Json& script,
                                                   const std::string& behaviour = "");

// Waits until the file exists and holds a JSON document.
std::optional<Json> wait_json_file(const std::filesystem::path& path,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A live process that is not a zombie.
bool process_alive(pid_t pid);
// Waits until the process is gone (or a zombie).
bool wait_process_gone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tesmira::testing
