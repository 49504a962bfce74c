/*
 * Checks machine entries by their text alone, resolving and contacting nothing, and stops at the
 * first fault with a Spanish sentence for the user. The list check runs the single check on an
 * entry before comparing it with the earlier ones. The rest works on probe results: it sums device
 * memory and numbers devices across machines.
 */
#include <set>

#include "common/text.h"
#include "rpc/rpc.h"

namespace tesmira::rpc {

namespace {

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string refused(std::string_view entry, std::string_view why) {
  return "«" + utf8_lossy(entry) + "» no es una dirección válida: " + std::string(why) +
         ". Escribe equipo:puerto, por ejemplo 192.168.1.20:50052.";
}

}  // namespace

Status check_entry(std::string_view entry) {
  if (entry.empty())
    return err("Escribe la dirección del equipo como equipo:puerto, por ejemplo 192.168.1.20:50052.");
  for (char c : entry)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return err(refused(entry, "tiene espacios"));
  if (entry.find("://") != std::string_view::npos || entry.find('/') != std::string_view::npos)
    return err(refused(entry, "es una URL; rpc-server no usa http:// ni rutas"));
  // The last colon is compared with the first below; they differ when there are several, as in
  // "::1:50052" (3 against 0).
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return err(refused(entry, "falta el puerto"));
  // llama.cpp cuts the entry at its first ":", so an IPv6 address cannot be given.
  if (entry.find(':') != colon)
    return err(refused(entry, "solo admite un nombre de equipo o una dirección IPv4"));
  const std::string_view host = entry.substr(0, colon);
  const std::string_view port = entry.substr(colon + 1);
  if (host.empty()) return err(refused(entry, "falta el nombre o la dirección del equipo"));
  for (char c : host)
    if (!host_char(c))
      return err(refused(entry, "el nombre del equipo solo admite letras, cifras, «-» y «.»"));
  if (port.empty()) return err(refused(entry, "falta el puerto"));
  std::uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return err(refused(entry, "el puerto debe ser un número"));
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Leaving here keeps n from wrapping, however many digits follow: n is at most 65535 before a
    // step, so at most 655359 after it. "70000" leaves with n = 70000 and fails the range test.
    if (n > 65535) break;
  }
  if (n < 1 || n > 65535) return err(refused(entry, "el puerto debe estar entre 1 y 65535"));
  return {};
}

Status check_entries(const std::vector<std::string>& entries) {
  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (auto ok = check_entry(e); !ok) return ok;
    // Compared in lower case, so "PC:50052" after "pc:50052" is a repeat.
    if (!seen.insert(to_ascii_lower(e)).second) return err("El equipo " + e + " ya está en la lista.");
  }
  return {};
}

std::vector<std::string> device_names(const std::vector<Probe>& answered) {
  std::vector<std::string> names;
  // The number of names so far is the next index, so it runs on across machines: two devices and
  // then one give RPC0, RPC1, RPC2.
  for (const auto& p : answered)
    for (std::size_t i = 0; i < p.devices.size(); ++i) names.push_back("RPC" + std::to_string(names.size()));
  return names;
}

std::uint64_t Probe::free_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& d : devices) sum += d.free_bytes;
  return sum;
}

std::uint64_t Probe::total_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& d : devices) sum += d.total_bytes;
  return sum;
}

}  // namespace tesmira::rpc
