#include "relay/accounts.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/log.h"
#include "proto/address_group.h"

namespace tessary::relay {

namespace {

constexpr const char* kAccountsLog = "tessary_relay::accounts";

bool same_secret(std::string_view a, std::string_view b) {
  // The length may show, the content not.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

SignInFailures::Key draw_key(const Accounts::Random& random) {
  SignInFailures::Key key{};
  random(key);
  return key;
}

}  // namespace

Accounts::Accounts(std::map<std::string, Account> accounts, Random random)
    : random_(std::move(random)), failures_(draw_key(random_)) {
  for (auto& [user, account] : accounts) accounts_.emplace(user, Entry{std::move(account), {}, {}});
}

std::size_t Accounts::flood_threshold() const { return std::max(kFloodFloor, kFloodPerAccount * accounts_.size()); }

void Accounts::count_wrong(std::uint64_t now_ms) {
  const std::uint64_t minute = now_ms / SignInFailures::kMinuteMs;
  // A clock that went back counts on in the current minute.
  if (minute > wrong_minute_) {
    wrong_minute_ = minute;
    wrong_ = 0;
  }
  ++wrong_;
  if (wrong_ < flood_threshold() || (flood_told_ms_ && now_ms < *flood_told_ms_ + SignInFailures::kMinuteMs)) return;
  flood_told_ms_ = now_ms;
  // No lock is lifted by it (nothing under other names lowers a name's count), but the operator
  // should know that someone is guessing or sending made-up names in bulk.
  TLOG_WARN(kAccountsLog, "wrong sign-ins far above what the accounts could make",
            log::field("this_minute", wrong_), log::field("accounts", accounts_.size()),
            log::field("threshold", flood_threshold()));
}

Result<std::map<std::string, Account>> Accounts::parse(std::string_view text) {
  std::map<std::string, Account> out;
  std::size_t line_no = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> f;
    for (;;) {
      auto tab = line.find('\t');
      f.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line = line.substr(tab + 1);
    }
    if (f.size() != 4 || f[0].empty() || (f[3] != "0" && f[3] != "1"))
      return failf("accounts line {}: want user, password, name and 0 or 1, separated by tabs", line_no);
    if (f[0].size() > kUserMax) return failf("accounts line {}: the user name is longer than {} bytes", line_no, kUserMax);
    out[std::string(f[0])] = Account{std::string(f[1]), std::string(f[2]), f[3] == "1"};
  }
  return out;
}

Result<std::map<std::string, Account>> Accounts::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("can't read the accounts file {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return parse(ss.str());
}

void Accounts::tell_refused(const std::string& user, Entry& entry, const std::string& address, std::uint64_t now_ms) {
  const auto told = entry.refusals.refused(address, now_ms);
  if (!told) return;
  // Someone is guessing, or a stranger keeps the name locked: the operator may want to know
  // from how many places. Neither the password tried nor any token goes into it.
  TLOG_WARN(kAccountsLog, "sign-ins of an account are being refused", log::field("account", user),
            log::field("refused", told->refused),
            log::field("addresses", fmt::format("{}{}", told->addresses, told->more_addresses ? "+" : "")));
}

std::variant<SignedIn, proto::LoginRefusal> Accounts::login(std::string_view user, std::string_view password,
                                                            const proto::IpAddr& from, std::uint64_t now_ms) {
  // No account has a longer name: refused as a wrong one, and counted under no name.
  if (user.size() > kUserMax) {
    count_wrong(now_ms);
    return proto::LoginRefusal(proto::LoginRefusal::BadCredentials);
  }
  const std::string address = proto::address_group(from, 0);
  auto it = accounts_.find(user);
  // Failures from one of the account's own addresses are counted there; everybody else's, and
  // a made-up name's from anywhere, by name. A made-up name's empty list is searched like an
  // account's, so that outside an account's addresses both are answered alike.
  AccountAddresses& addresses = it != accounts_.end() ? it->second.addresses : no_addresses_;
  WindowedFailures* own = addresses.find(address);
  if (own ? own->refused(now_ms) : failures_.refused(user, now_ms)) {
    if (it != accounts_.end()) tell_refused(it->first, it->second, address, now_ms);
    return proto::LoginRefusal(proto::LoginRefusal::RateLimited);
  }
  if (it == accounts_.end() || !same_secret(it->second.account.password, password)) {
    if (own)
      own->failed(now_ms);
    else
      failures_.failed(user, now_ms);
    count_wrong(now_ms);
    return proto::LoginRefusal(proto::LoginRefusal::BadCredentials);
  }
  const Account& account = it->second.account;
  if (account.blocked) return proto::LoginRefusal(proto::LoginRefusal::Blocked);
  addresses.remember(address);
  // The name's failures stay: taking them off its counters would take them off other names'. So
  // do the address's: whoever shares it would have five more guesses at each of the technician's
  // sign-ins.
  std::array<std::uint8_t, 32> raw{};
  random_(raw);
  std::string token = hex(raw);
  auto& issued = issued_[it->first];
  if (issued.size() == kTokensPerAccount) {
    tokens_.erase(issued.front());
    issued.pop_front();
  }
  // A token drawn twice (only a broken random source would) stays with its first holder.
  if (auto [t, fresh] = tokens_.emplace(token, it->first); fresh) issued.push_back(t);
  return SignedIn{account.name, std::move(token), it->first};
}

std::variant<SignedIn, proto::LoginRefusal> Accounts::token(std::string_view token) const {
  auto t = tokens_.find(token);
  if (t == tokens_.end()) return proto::LoginRefusal(proto::LoginRefusal::InvalidToken);
  auto it = accounts_.find(t->second);
  if (it == accounts_.end()) return proto::LoginRefusal(proto::LoginRefusal::InvalidToken);
  if (it->second.account.blocked) return proto::LoginRefusal(proto::LoginRefusal::Blocked);
  return SignedIn{it->second.account.name, std::string(token), it->first};
}

}  // namespace tessary::relay
