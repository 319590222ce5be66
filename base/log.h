#pragma once
// Structured logging: level, target (module path rooted at tessary_lib, tessary_link or
// tessary_proto), message and named fields. Each call site caches whether its target passes
// the installed filter, so a filtered-out call costs two relaxed loads and a compare.
//
//   TLOG_INFO("tessary_lib::config", "created {}", path);
//   TLOG_DEBUG("tessary_link::transport", "session established", log::field("session_id", id));

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/args.h>
#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace tessary::log {

enum class Level : std::uint8_t { off = 0, error, warn, info, debug, trace };

std::string_view level_name(Level l);
std::optional<Level> parse_level(std::string_view s);

// A list of directives: a bare level sets the default, "target=level" sets a target and
// everything beneath it (module boundaries: "a::b" covers "a::b" and "a::b::c", not "a::bc"),
// a bare target enables everything for it. The most specific target wins. A target is made of
// letters, digits, '_', '-', '.' and "::" separators.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: the default
    Level level;
  };
  // nullopt when any directive is malformed; an empty list gives nullopt too.
  static std::optional<Filter> parse(std::string_view text);
  // info everywhere, warn for the QUIC implementation's targets.
  static Filter default_filter();
  Level level_for(std::string_view target) const;
  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The QUIC implementation's own targets: our endpoint layer and the protocol library.
inline constexpr std::string_view kQuicTargets[] = {"tessary_link::quic", "ngtcp2"};

// The filter from TESSARY_LOG, or the default when it is absent, empty or malformed.
Filter filter_from_env();
// Colour unless NO_COLOR holds non-empty valid UTF-8.
bool colour_from_env();

// Writes one formatted event to the debug output (standard error on this platform):
// invalid UTF-8 becomes U+FFFD, the text gets the "Tessary: " prefix, one write per event.
class DebugOutputWriter {
 public:
  explicit DebugOutputWriter(int fd = 2) : fd_(fd) {}
  // Returns the number of bytes taken: all of them (a failed write is not reported).
  std::size_t write(std::string_view buffer) const;
  // The bytes that write() hands to the OS.
  static std::string render(std::string_view buffer);

 private:
  int fd_;
};

struct Options {
  bool timestamp = true;
  bool colour = false;
};

// The three set-ups; the first one installed in a process wins, later calls are ignored.
void init_desktop_logging();
void init_logging();
void init_cli_logging();
// Lower level: installs `filter` and `sink` (replacing whatever was installed).
void install(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink, Options opts);
// Forwards a record of a library that logs by itself (e.g. the QUIC library's debug log).
void forward(Level level, std::string_view target, std::string_view text);
// Whether an event at `level` for `target` passes the installed filter: libraries whose logging
// costs something even when nothing is written get it switched on only then.
bool passes(Level level, std::string_view target);
void flush();

template <class V>
struct Field {
  std::string_view name;
  const V& value;
};
template <class V>
Field<V> field(std::string_view name, const V& value) {
  return {name, value};
}

// The machine's monotonic clock in microseconds: stamps that line up across the programs of
// one machine.
std::int64_t mono_us();

namespace detail {

extern std::atomic<std::uint32_t> g_generation;

struct Site {
  std::string_view target;
  std::atomic<std::uint64_t> cache{0};  // generation << 8 | level
};
Level refresh(Site& site);

inline bool enabled(Site& site, Level level) {
  std::uint64_t c = site.cache.load(std::memory_order_relaxed);
  Level max = static_cast<Level>(c & 0xff);
  if ((c >> 8) != g_generation.load(std::memory_order_relaxed)) max = refresh(site);
  return level != Level::off && level <= max;
}

void write(Level level, std::string_view target, std::string_view message, std::string_view fields);

template <class T>
struct is_field : std::false_type {};
template <class V>
struct is_field<Field<V>> : std::true_type {};

template <class A>
void add_arg(fmt::dynamic_format_arg_store<fmt::format_context>& store, std::string& fields, const A& a) {
  if constexpr (is_field<A>::value) {
    fmt::format_to(std::back_inserter(fields), " {}={}", a.name, a.value);
  } else if constexpr (std::is_array_v<A>) {
    store.push_back(std::string_view(a));
  } else if constexpr (std::is_arithmetic_v<A> || std::is_pointer_v<A> || std::is_same_v<A, std::string_view>) {
    store.push_back(a);  // fmt copies these; references to them are refused
  } else {
    store.push_back(std::cref(a));
  }
}

template <class... A>
void emit(Level level, std::string_view target, fmt::string_view format, const A&... args) {
  std::string fields;
  std::string message;
  try {
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    (add_arg(store, fields, args), ...);
    message = fmt::vformat(format, store);
  } catch (const std::exception&) {
    message.assign(format.data(), format.size());
  }
  write(level, target, message, fields);
}

}  // namespace detail
}  // namespace tessary::log

#define TLOG(tlog_level_, tlog_target_, ...)                                      \
  do {                                                                            \
    static ::tessary::log::detail::Site tlog_site_{tlog_target_};                 \
    if (::tessary::log::detail::enabled(tlog_site_, tlog_level_))                 \
      ::tessary::log::detail::emit(tlog_level_, tlog_site_.target, __VA_ARGS__);  \
  } while (0)
#define TLOG_ERROR(target, ...) TLOG(::tessary::log::Level::error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG(::tessary::log::Level::warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG(::tessary::log::Level::info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG(::tessary::log::Level::debug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TLOG(::tessary::log::Level::trace, target, __VA_ARGS__)
// A step of opening a session, at trace level under one target for every program, so a
// benchmark can switch on exactly these and line them up on the monotonic clock.
#define TLOG_CONNECT_STEP(step)                                                            \
  TLOG_TRACE("tessary::connect", "connect step", ::tessary::log::field("step", std::string_view(step)), \
             ::tessary::log::field("mono_us", ::tessary::log::mono_us()))
