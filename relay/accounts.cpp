#include "relay/accounts.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/log.h"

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
    : accounts_(std::move(accounts)), random_(std::move(random)), failures_(draw_key(random_)) {}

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

std::variant<SignedIn, proto::LoginRefusal> Accounts::login(std::string_view user, std::string_view password,
                                                            std::uint64_t now_ms) {
  // No account has a longer name: refused as a wrong one, and counted under no name.
  if (user.size() > kUserMax) {
    count_wrong(now_ms);
    return proto::LoginRefusal(proto::LoginRefusal::BadCredentials);
  }
  auto it = accounts_.find(std::string(user));
  if (failures_.refused(user, now_ms)) return proto::LoginRefusal(proto::LoginRefusal::RateLimited);
  if (it == accounts_.end() || !same_secret(it->second.password, password)) {
    failures_.failed(user, now_ms);
    count_wrong(now_ms);
    return proto::LoginRefusal(proto::LoginRefusal::BadCredentials);
  }
  if (it->second.blocked) return proto::LoginRefusal(proto::LoginRefusal::Blocked);
  // The name's failures stay: taking them off its counters would take them off other names'.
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
  return SignedIn{it->second.name, std::move(token)};
}

std::variant<SignedIn, proto::LoginRefusal> Accounts::token(std::string_view token) const {
  auto t = tokens_.find(token);
  if (t == tokens_.end()) return proto::LoginRefusal(proto::LoginRefusal::InvalidToken);
  auto it = accounts_.find(t->second);
  if (it == accounts_.end()) return proto::LoginRefusal(proto::LoginRefusal::InvalidToken);
  if (it->second.blocked) return proto::LoginRefusal(proto::LoginRefusal::Blocked);
  return SignedIn{it->second.name, std::string(token)};
}

}  // namespace tessary::relay
