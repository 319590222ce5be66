#pragma once
// Technician accounts of the development relay: read once from a file, never from the command
// line, and never logged. A sign-in gives a token of 32 random bytes (64 hex digits) that is
// valid while the relay runs. Five failed sign-ins for one user name within a minute refuse the
// next ones until the minute has passed, for names with an account and without one alike, so
// the answers tell nobody which names exist.
//
// The file holds one account a line, four fields separated by tabs:
//   user  password  name  blocked (0 or 1)
// Empty lines and lines beginning with '#' are skipped. A user name holds 1 to 256 bytes.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "proto/relay.h"
#include "relay/sign_in_failures.h"

namespace tessary::relay {

struct Account {
  std::string password;
  std::string name;
  bool blocked = false;
};

struct SignedIn {
  std::string name;
  std::string token;
};

class Accounts {
 public:
  using Random = std::function<void(std::span<std::uint8_t>)>;
  static constexpr std::size_t kUserMax = 256;  // bytes
  // Names without an account whose failures are kept at once: four addresses' whole request
  // budget (64 a second each) for a minute.
  static constexpr std::size_t kUnknownNamesKept = 16384;

  explicit Accounts(std::map<std::string, Account> accounts, Random random);

  // The file's accounts; the error names the line, never its content.
  static Result<std::map<std::string, Account>> parse(std::string_view text);
  static Result<std::map<std::string, Account>> load(const std::string& path);

  std::variant<SignedIn, proto::LoginRefusal> login(std::string_view user, std::string_view password,
                                                    std::uint64_t now_ms);
  std::variant<SignedIn, proto::LoginRefusal> token(std::string_view token) const;
  // User names whose failures are kept now, with an account and without.
  std::size_t failing_names() const { return known_failures_.names() + unknown_failures_.names(); }

 private:
  std::map<std::string, Account> accounts_;
  Random random_;
  std::map<std::string, std::string, std::less<>> tokens_;  // token -> user
  // Apart, so that a flood of made-up names never pushes out an account's failures.
  SignInFailures known_failures_;
  SignInFailures unknown_failures_{kUnknownNamesKept};
};

}  // namespace tessary::relay
