// SHA-256 over data that arrives in pieces (OpenSSL's libcrypto).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tesmira {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits; the object starts over afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);

// A checksum as a hub announces it: 64 hexadecimal digits, possibly quoted and with a
// weak "W/" prefix. Lower-cased; nullopt for anything else.
std::optional<std::string> parse_sha256_etag(std::string_view value);

}  // namespace tesmira
