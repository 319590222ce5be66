#pragma once
// The settings of config.toml, read once per process: relay endpoint and certificate pin,
// autostart, access and consent policies, the saved control code (not yet decoded) and the
// direct path's probe targets.

#include <cstdint>
#include <optional>
#include <string>

#include "proto/socket_addr.h"

namespace tessary::app::config {

enum class Access { Pairing, Open };
enum class Consent { Ask, Unattended };

struct SavedCode {
  std::int64_t code = 0;   // as written; validated when used
  std::string secret;      // the protected value's text
};

struct Config {
  std::string server;      // trimmed
  std::string server_fp;   // exactly as written; "" asks for first-use trust
  bool autostart = true;
  Access access = Access::Pairing;
  Consent consent = Consent::Ask;
  std::optional<SavedCode> code;
  // [direct_probes] v4 and v6: where the direct path's address discovery aims its route probes
  // (a UDP connect, nothing sent); none takes the public resolver's.
  std::optional<proto::SocketAddr> probe_v4, probe_v6;
};

// Reads config.toml now; never fails (problems end in defaults, with a log line).
Config load_config();
// CONFIG: loaded at the first call, the same value for the rest of the process.
const Config& config();

}  // namespace tessary::app::config
