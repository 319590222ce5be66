#pragma once
// Relay certificate trust: fingerprints, the first-use trust store and how a connection
// decides to accept the relay's certificate.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tessary::link {

// SHA-256 of a certificate's DER encoding.
using Fingerprint = std::array<std::uint8_t, 32>;

// Reads a fingerprint setting: hex digits of either case; colons and ASCII white space (space,
// tab, LF, FF, CR; not VT) anywhere as separators. No hex digit at all gives nullopt (no fingerprint).
Result<std::optional<Fingerprint>> parse_fingerprint(std::string_view text);
// 64 lower-case hex digits.
std::string fingerprint_hex(const Fingerprint& fp);

// One remembered (endpoint, fingerprint) pair, guarded by its own mutex. Without a backend it
// lives in memory only; with one, lookups consult the backend first (and keep what it finds)
// and remembers go to memory first, then to the backend.
class TrustStore {
 public:
  struct Backend {
    std::function<std::optional<Fingerprint>(std::string_view endpoint)> lookup;
    std::function<void(std::string_view endpoint, const Fingerprint& fp)> remember;
  };

  TrustStore() = default;
  explicit TrustStore(Backend backend) : backend_(std::move(backend)) {}

  std::optional<Fingerprint> lookup(std::string_view endpoint);
  void remember(std::string_view endpoint, const Fingerprint& fp);

 private:
  std::mutex mu_;
  std::optional<std::pair<std::string, Fingerprint>> pair_;
  Backend backend_;
};

// How the relay's certificate is trusted.
struct CertTrust {
  enum class Kind { Fixed, FirstUse, Refused };
  Kind kind = Kind::Refused;
  Fingerprint fixed{};                 // Fixed
  std::shared_ptr<TrustStore> store;   // FirstUse

  static CertTrust fixed_to(const Fingerprint& fp) { return {Kind::Fixed, fp, nullptr}; }
  static CertTrust first_use(std::shared_ptr<TrustStore> s) { return {Kind::FirstUse, {}, std::move(s)}; }
  static CertTrust refused() { return {Kind::Refused, {}, nullptr}; }
};

}  // namespace tessary::link
