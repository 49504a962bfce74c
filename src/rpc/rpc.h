// Other machines that lend their memory to a model through llama.cpp's RPC backend: the
// "host:puerto" entries of the settings, and the bounded question each rpc-server is asked
// before a load (does it answer, in our protocol version, and how much memory it offers).
//
// The link carries no password and no encryption; rpc-server serves one client at a time,
// so a machine whose rpc-server is held by our running llama-server cannot be asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tesmira::rpc {

// The protocol of the rpc-server built beside llama-server (ggml-rpc.h of the same source).
inline constexpr std::uint8_t kProtocolMajor = 6;
inline constexpr std::uint8_t kProtocolMinor = 0;

// How long one machine may take to answer, connection included.
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};

// The entry as llama-server's --rpc takes it: a host name or IPv4 address, ":", a port in
// 1..65535. The error is the Spanish sentence naming the entry and what is wrong with it.
Status check_entry(std::string_view entry);
// Every entry checked, and none given twice.
Status check_entries(const std::vector<std::string>& entries);

struct DeviceMemory {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct Probe {
  enum class Kind {
    Answered,      // it speaks our protocol; `devices` holds what it offers
    NoAnswer,      // no connection, or no answer in time
    OtherVersion,  // an rpc-server of another llama.cpp source
    NotRpc,        // something else listens there
  };
  std::string entry;
  Kind kind = Kind::NoAnswer;
  std::vector<DeviceMemory> devices;
  std::string detail;  // for the log: the system's or the peer's own words
  std::uint8_t major = 0, minor = 0, patch = 0;
  // Held by our running llama-server: what it answered before that load, not asked again.
  bool in_use = false;

  bool answered() const { return kind == Kind::Answered; }
  // What its devices have free, summed.
  std::uint64_t free_bytes() const;
  std::uint64_t total_bytes() const;
};

// Asks one rpc-server for its version and the memory of each device, within `timeout`.
Probe probe(const std::string& entry, std::chrono::milliseconds timeout = kProbeTimeout);
// All at once (one thread each), in the order given; the whole call lasts about the
// longest single probe.
std::vector<Probe> probe_all(const std::vector<std::string>& entries,
                             std::chrono::milliseconds timeout = kProbeTimeout);

// The Spanish sentence of an entry that did not answer as it should, naming it (the
// sentences are common/trouble.h's).
std::string failure_sentence(const Probe& p);

// The device names llama-server gives the entries' devices, in order: RPC0, RPC1, ...
std::vector<std::string> device_names(const std::vector<Probe>& answered);

}  // namespace tesmira::rpc
