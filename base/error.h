#pragma once
// The error value every subsystem returns: a chain of short context strings.
// Printed outermost first, joined by ": ".

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessary {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An OS failure: `call` is the context, innermost the system's message with the errno,
  // e.g. "open: No such file or directory (2)".
  static Error os(std::string_view call, int errnum);
  // The innermost part of an OS failure alone: "No such file or directory (2)".
  static Error os_code(int errnum);

  // Adds an outer context.
  Error& context(std::string ctx) & {
    chain_.push_back(std::move(ctx));
    return *this;
  }
  Error&& context(std::string ctx) && {
    chain_.push_back(std::move(ctx));
    return std::move(*this);
  }

  // The errno of an OS failure, 0 otherwise.
  int os_errno() const { return errno_; }
  bool empty() const { return chain_.empty(); }
  // Outermost context first.
  std::vector<std::string> parts() const { return {chain_.rbegin(), chain_.rend()}; }
  const std::string& innermost() const;
  std::string to_string() const;

 private:
  std::vector<std::string> chain_;  // innermost first, so adding context is a push
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected(Error(fmt::format(f, std::forward<A>(a)...)));
}

// Adds `ctx` to the error of a failed result; a success passes through.
template <class T>
std::expected<T, Error> with_context(std::expected<T, Error>&& r, std::string ctx) {
  if (!r) r.error().context(std::move(ctx));
  return std::move(r);
}

}  // namespace tessary

template <>
struct fmt::formatter<tessary::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tessary::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
