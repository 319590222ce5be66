#pragma once
// Technician accounts of the development relay: read once from a file, never from the command
// line; no password or token is ever logged. A sign-in gives a token of 32 random bytes (64 hex
// digits) that is valid while the relay runs and while it is one of the account's eight newest:
// the ninth sign-in refuses the oldest. Five failed sign-ins for one user name within the minute
// windows (minute_windows.h: at most five answered in any minute) refuse the next ones, for names
// with an account and without alike, so the answers tell nobody which names exist; a good sign-in
// doesn't clear them. Failures from an address the account signed in from are counted apart, by
// account and address (account_addresses.h), so a stranger elsewhere can't lock its technician
// out there. The operator is told of an account's refused sign-ins (its user name, never what was
// tried) once a minute at most (refusal_report.h), and while wrong sign-ins run far above what
// the accounts could make, the relay warns once a minute.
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
#include "proto/socket_addr.h"
#include "relay/account_addresses.h"
#include "relay/refusal_report.h"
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
  std::string user;  // the account's, which the relay's places are shared out by
};

class Accounts {
 public:
  using Random = std::function<void(std::span<std::uint8_t>)>;
  static constexpr std::size_t kUserMax = 256;  // bytes
  // Wrong sign-ins within a minute past which the relay warns of a flood: an account is answered
  // at most five a minute from everybody else before it is refused (and five from each of its own
  // addresses, where only its technician and whoever shares the address can fail), so this is
  // far above what the accounts make.
  static constexpr std::size_t kFloodFloor = 1000;
  static constexpr std::size_t kFloodPerAccount = 10 * SignInFailures::kPerMinute;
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

  // A sign-in from `from`, the connection's address.
  std::variant<SignedIn, proto::LoginRefusal> login(std::string_view user, std::string_view password,
                                                    const proto::IpAddr& from, std::uint64_t now_ms);
  std::variant<SignedIn, proto::LoginRefusal> token(std::string_view token) const;

 private:
  struct Entry {
    Account account;
    AccountAddresses addresses;
    RefusalReport refusals;
  };
  std::map<std::string, Entry, std::less<>> accounts_;
  AccountAddresses no_addresses_;  // a made-up name's: always empty
  Random random_;
  using Tokens = std::map<std::string, std::string, std::less<>>;  // token -> user
  Tokens tokens_;
  std::map<std::string, std::deque<Tokens::iterator>, std::less<>> issued_;  // user -> its tokens, oldest first
  SignInFailures failures_;
  std::size_t flood_threshold() const;
  void tell_refused(const std::string& user, Entry& entry, const std::string& address, std::uint64_t now_ms);
  // Wrong sign-ins in the current minute (its number: time / minute), and when a flood of them
  // was last told.
  void count_wrong(std::uint64_t now_ms);
  std::uint64_t wrong_minute_ = 0;
  std::size_t wrong_ = 0;
  std::optional<std::uint64_t> flood_told_ms_;
};

}  // namespace tessary::relay
