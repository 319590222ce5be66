#pragma once
// Technician accounts of the development relay: read once from a file, never from the command
// line, and never logged. A sign-in gives a token of 32 random bytes (64 hex digits) that is
// valid while the relay runs. Five failed sign-ins for one user within a minute refuse the
// next ones until the minute has passed.
//
// The file holds one account a line, four fields separated by tabs:
//   user  password  name  blocked (0 or 1)
// Empty lines and lines beginning with '#' are skipped.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "proto/relay.h"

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
  explicit Accounts(std::map<std::string, Account> accounts, Random random);

  // The file's accounts; the error names the line, never its content.
  static Result<std::map<std::string, Account>> parse(std::string_view text);
  static Result<std::map<std::string, Account>> load(const std::string& path);

  std::variant<SignedIn, proto::LoginRefusal> login(std::string_view user, std::string_view password,
                                                    std::uint64_t now_ms);
  std::variant<SignedIn, proto::LoginRefusal> token(std::string_view token) const;

 private:
  std::map<std::string, Account> accounts_;
  Random random_;
  std::map<std::string, std::string, std::less<>> tokens_;  // token -> user
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> failures_;  // per user, times in ms
};

}  // namespace tessary::relay
