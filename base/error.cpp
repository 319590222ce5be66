/*
 * Builds OS errors and prints the chain, walking it backwards because outer contexts are pushed
 * behind the innermost message.
 */
#include "base/error.h"

#include <cstring>

namespace tessary {

Error Error::os_code(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  Error e(fmt::format("{} ({})", msg, errnum));
  e.errno_ = errnum;
  return e;
}

Error Error::os(std::string_view call, int errnum) { return os_code(errnum).context(std::string(call)); }

const std::string& Error::innermost() const {
  // A static empty string, so the returned reference stays valid for an error without a chain.
  static const std::string none;
  return chain_.empty() ? none : chain_.front();
}

std::string Error::to_string() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace tessary
