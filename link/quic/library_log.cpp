/*
 * Turns the two libraries' text messages into records of our own log: each callback strips the
 * line ending and forwards the rest under its library's target. The TLS side is one process-wide
 * switch that sync_tls_logging() sets, while the ngtcp2 side is decided by the pointer that
 * ngtcp2_log_sink() returns at each call. Both ask the installed filter what it lets through.
 */
#include "link/quic/library_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include <gnutls/gnutls.h>

#include "base/log.h"

namespace tessary::link::quic {

namespace {

constexpr std::string_view kNgtcp2 = "ngtcp2";
constexpr std::string_view kGnutls = "gnutls";

// The TLS library's levels: 1-3 are its general and error-path messages, 4-8 trace handshake,
// records and I/O. Higher levels dump buffers and key material: they are never asked for.
constexpr int kTlsDebugLevel = 3;
constexpr int kTlsTraceLevel = 8;

std::string_view trimmed(const char* text, std::size_t n) {
  std::string_view s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

void tls_record(int level, const char* text) {
  if (!text) return;
  std::string_view s = trimmed(text, std::char_traits<char>::length(text));
  if (s.empty()) return;
  log::forward(level <= kTlsDebugLevel ? log::Level::debug : log::Level::trace, kGnutls, s);
}

void ngtcp2_record(void*, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n <= 0) return;
  // vsnprintf returns the length the whole message needed, not what it stored: a 3000-byte message
  // leaves 1023 characters in `buf`, so the length is capped there.
  std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1);
  log::forward(log::Level::trace, kNgtcp2, trimmed(buf, len));
}

}  // namespace

void sync_tls_logging() {
  static std::atomic<int> current{-1};
  int want = log::passes(log::Level::trace, kGnutls)   ? kTlsTraceLevel
             : log::passes(log::Level::debug, kGnutls) ? kTlsDebugLevel
                                                       : 0;
  // The initial -1 matches no wanted level, so the first call goes on even to set 0; later calls
  // with an unchanged level stop here.
  if (current.exchange(want) == want) return;
  if (want > 0) gnutls_global_set_log_function(tls_record);
  gnutls_global_set_log_level(want);
}

ngtcp2_printf ngtcp2_log_sink() { return log::passes(log::Level::trace, kNgtcp2) ? ngtcp2_record : nullptr; }

}  // namespace tessary::link::quic
