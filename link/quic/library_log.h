#pragma once
// The QUIC and TLS libraries' own log records, forwarded to our log under the targets "ngtcp2" and
// "gnutls". Each library's logging is switched on only while the installed filter lets its target
// through: off, it costs a compare per site and nothing per packet.

#include <ngtcp2/ngtcp2.h>

namespace tessary::link::quic {

// Sets the TLS library's (process-wide) log level to match the filter. Called whenever an
// endpoint or connection is made, so a filter installed later takes effect from then on.
void sync_tls_logging();

// The printf-like sink for a new connection's settings; null while "ngtcp2" isn't traced.
ngtcp2_printf ngtcp2_log_sink();

}  // namespace tessary::link::quic
