#pragma once
// Technician accounts of the development relay: read once from a file, never from the command
// line, and never logged. A sign-in gives a token of 32 random bytes (64 hex digits) that is
// valid while the relay runs and while it is one of the account's eight newest: the ninth
// sign-in refuses the oldest. Five failed sign-ins for one user name within a minute refuse the
// next ones until the minute has passed, for names with an account and without one alike, kept
// in one table with one order of forgetting, so the answers tell nobody which names exist. A
// locked name is never forgotten within its minute; when the table holds nothing but locks, a
// name it can't hold is refused as locked.
//
// The file holds one account a line, four fields separated by tabs:
//   user  password  name  blocked (0 or 1)
// Empty lines and lines beginning with '#' are skipped. A user name holds 1 to 256 bytes.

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
  // User names whose failures are kept at once, with an account and without: sixteen
  // addresses' whole request budget (64 a second each) for a minute, in 6.9 MB, 11.5 MB when
  // every one is locked.
  static constexpr std::size_t kNamesKept = 61440;
  // Tokens kept per account: a console keeps its token and presents it at each reconnect, so a
  // technician signs in once on each of a few computers.
  static constexpr std::size_t kTokensPerAccount = 8;

  explicit Accounts(std::map<std::string, Account> accounts, Random random);
  // `issued_` holds iterators into `tokens_`: a copy's would point into the original. A move
  // takes the nodes along, and the iterators with them.
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;
  Accounts(Accounts&&) = default;
  Accounts& operator=(Accounts&&) = default;

  // The file's accounts; the error names the line, never its content.
  static Result<std::map<std::string, Account>> parse(std::string_view text);
  static Result<std::map<std::string, Account>> load(const std::string& path);

  std::variant<SignedIn, proto::LoginRefusal> login(std::string_view user, std::string_view password,
                                                    std::uint64_t now_ms);
  std::variant<SignedIn, proto::LoginRefusal> token(std::string_view token) const;
  // User names whose failures are kept now, with an account and without.
  std::size_t failing_names() const { return failures_.names(); }

 private:
  std::map<std::string, Account> accounts_;
  Random random_;
  using Tokens = std::map<std::string, std::string, std::less<>>;  // token -> user
  Tokens tokens_;
  std::map<std::string, std::deque<Tokens::iterator>, std::less<>> issued_;  // user -> its tokens, oldest first
  SignInFailures failures_;
  std::uint64_t full_told_ms_ = 0;  // when a full table of locks was last logged
  bool full_told_ = false;
};

}  // namespace tessary::relay
