/*
 * Filters log events by target and hands those that pass to one process-wide spdlog logger. A
 * set-up function installs a filter and a sink under the state's mutex and raises the generation,
 * which makes call sites ask refresh() for their level again. Passing events reach
 * detail::write(), which copies the logger pointer under the lock and formats after releasing it.
 * Until something is installed there is no logger and events are dropped.
 */
#include "base/log.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/utf8.h"

namespace tessary::log {

namespace detail {
// Starts at 1 because a new Site's cache of 0 reads as generation 0, so a site's first call goes
// through refresh().
std::atomic<std::uint32_t> g_generation{1};
}

namespace {

// mu guards the other members. The logger is shared so that a writer can go on using its copy
// after unlocking, even if install() replaces it meanwhile.
struct State {
  std::mutex mu;
  bool installed_by_init = false;
  Filter filter;  // default-constructed: no directives, everything off
  std::shared_ptr<spdlog::logger> logger;
};

State& state() {
  static State* s = new State;  // never destroyed: threads may log during exit
  return *s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  return t.front() != ':' && t.back() != ':';
}

bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  // The size check above keeps directive.size() within the target, so substr can't throw; at the
  // very end it would give an empty view.
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// Hands each formatted event to the debug-output writer in one piece.
class DebugOutputSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The pattern formatter has already appended the line break, so the writer gets one whole line
    // and prefixes it once.
    writer_.write(std::string_view(buf.data(), buf.size()));
  }
  // Nothing to do: sink_it_ keeps no record back.
  void flush_() override {}

 private:
  DebugOutputWriter writer_;
};

// The caller holds s.mu. Sink and logger are opened up to trace because filtering by target
// happens before an event gets here; a new spdlog logger would otherwise stop at info and drop
// debug events the filter had passed.
void install_locked(State& s, Filter filter, std::shared_ptr<spdlog::sinks::sink> sink, Options opts) {
  // The literal Z is true only because the formatter is given UTC below. %^ and %$ bound the
  // coloured part, here the level alone.
  std::string pattern = opts.timestamp ? "%Y-%m-%dT%H:%M:%S.%fZ " : "";
  pattern += opts.colour ? "%^%l%$ %v" : "%l %v";
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc));
  sink->set_level(spdlog::level::trace);
  auto logger = std::make_shared<spdlog::logger>("tessary", std::move(sink));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  s.logger = std::move(logger);
  s.filter = std::move(filter);
  // Raised under the same lock refresh() takes, so a site can't store a level of the old filter
  // under the new generation.
  detail::g_generation.fetch_add(1, std::memory_order_relaxed);
}

void init_once(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink, Options opts) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.installed_by_init) return;  // already installed: ignored
  // Only the init functions set this; after a bare install(), the first of them still replaces
  // what was installed.
  s.installed_by_init = true;
  install_locked(s, std::move(filter), std::move(sink), opts);
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::off: return "off";
    case Level::error: return "error";
    case Level::warn: return "warn";
    case Level::info: return "info";
    case Level::debug: return "debug";
    case Level::trace: return "trace";
  }
  return "?";
}

// Case is folded first, so "INFO" matches. The digits 0 to 5 equal the enum's own values.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::off},     {"error", Level::error}, {"warn", Level::warn},
      {"info", Level::info},   {"debug", Level::debug}, {"trace", Level::trace},
      {"0", Level::off},       {"1", Level::error},     {"2", Level::warn},
      {"3", Level::info},      {"4", Level::debug},     {"5", Level::trace},
  };
  for (auto& [name, level] : names)
    if (lower == name) return level;
  return std::nullopt;
}

// For " info , tessary_lib=warn ," the parts trim to "info", "tessary_lib=warn" and "". The first
// two become directives and the empty one is skipped.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  while (true) {
    auto comma = text.find(',');
    std::string_view d = trim(text.substr(0, comma));
    if (!d.empty()) {
      auto eq = d.find('=');
      if (eq == std::string_view::npos) {
        // Levels are tried before targets, so a target called "debug" or "3" can only be named in
        // the "=" form.
        if (auto l = parse_level(d)) f.directives_.push_back({"", *l});
        else if (valid_target(d)) f.directives_.push_back({std::string(d), Level::trace});
        else return std::nullopt;
      } else {
        std::string_view target = trim(d.substr(0, eq));
        // For "a=", eq + 1 equals d.size(), which substr accepts; the level is then empty and the
        // parse fails.
        auto level = parse_level(trim(d.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, and the loop would read the same text
    // forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::default_filter() {
  Filter f;
  f.directives_.push_back({"", Level::info});
  for (auto t : kQuicTargets) f.directives_.push_back({std::string(t), Level::warn});
  return f;
}

// A default directive counts only while no named target has matched, wherever it stands in the
// list. With "a::b=trace,info,a=error", the target "a::b::c" takes trace first; info can't replace
// a named match, and "a" is shorter than "a::b".
Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Later directives of equal specificity win, as when the user repeats a target.
    if (d.target.empty() ? (!best || best->target.empty())
                         : covers(d.target, target) && (!best || d.target.size() >= best->target.size()))
      best = &d;
  }
  return best ? best->level : Level::off;
}

Level Filter::max_level() const {
  Level m = Level::off;
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

Filter filter_from_env() {
  const char* v = std::getenv("TESSARY_LOG");
  if (v) {
    if (auto f = Filter::parse(v)) return *f;
  }
  return Filter::default_filter();
}

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0' || !is_valid_utf8(v);
}

std::string DebugOutputWriter::render(std::string_view buffer) {
  if (buffer.empty()) return {};
  return "Tessary: " + sanitize_utf8(buffer);
}

std::size_t DebugOutputWriter::write(std::string_view buffer) const {
  if (buffer.empty()) return 0;
  std::string line = render(buffer);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {  // one call in practice; a short write to a pipe continues
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 ends the loop as well, since retrying without progress could spin.
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The caller's count, not the line's: "hello\n" returns 6 although 15 bytes go out with the
  // prefix.
  return buffer.size();
}

void init_desktop_logging() {
  // With automatic, the sink colours only a terminal, so the pattern's colour markers leave piped
  // output plain.
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      colour_from_env() ? spdlog::color_mode::automatic : spdlog::color_mode::never);
  init_once(filter_from_env(), std::move(sink), {.timestamp = true, .colour = colour_from_env()});
}

void init_logging() {
  init_once(filter_from_env(), std::make_shared<DebugOutputSink>(), {.timestamp = false, .colour = false});
}

void init_cli_logging() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never);
  // A lone default directive, so unlike default_filter() it leaves the QUIC targets at info. The
  // literal always parses, which makes the dereference valid.
  init_once(*Filter::parse("info"), std::move(sink), {.timestamp = true, .colour = false});
}

void install(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink, Options opts) {
  State& s = state();
  std::lock_guard lock(s.mu);
  install_locked(s, std::move(filter), std::move(sink), opts);
}

// There is no call site to cache a level in, so each record looks it up. The lock must be released
// before detail::write(), which takes the same non-recursive mutex.
void forward(Level level, std::string_view target, std::string_view text) {
  State& s = state();
  Level max;
  {
    std::lock_guard lock(s.mu);
    max = s.filter.level_for(target);
  }
  if (level != Level::off && level <= max) detail::write(level, target, text, {});
}

bool passes(Level level, std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.logger && level != Level::off && level <= s.filter.level_for(target);
}

std::int64_t mono_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void flush() {
  State& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(s.mu);
    logger = s.logger;
  }
  // Runs on a copy of the pointer, outside the lock, so a slow sink doesn't hold up other threads'
  // level checks.
  if (logger) logger->flush();
}

namespace detail {

Level refresh(Site& site) {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::uint32_t gen = g_generation.load(std::memory_order_relaxed);
  Level l = s.logger ? s.filter.level_for(site.target) : Level::off;
  // Generation 2 with debug (4) is stored as 2 << 8 | 4 = 516, which enabled() takes apart again.
  // Without a logger, off is cached until an installation raises the generation.
  site.cache.store((std::uint64_t{gen} << 8) | static_cast<std::uint8_t>(l), std::memory_order_relaxed);
  return l;
}

// Doesn't filter: callers have compared the level already.
void write(Level level, std::string_view target, std::string_view message, std::string_view fields) {
  State& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(s.mu);
    logger = s.logger;
  }
  if (!logger) return;
  try {
    // The message goes in as an argument, so braces in it aren't read as format fields. The fields
    // bring their own leading space.
    logger->log(to_spdlog(level), "{}: {}{}", target, message, fields);
  } catch (...) {
    // logging never fails the operation that logs
  }
}

}  // namespace detail
}  // namespace tessary::log
