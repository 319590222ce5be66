#pragma once
// The relay connection's settings, built once per process, and the first-use trust store kept
// in [server_trust] of config.toml.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/settings.h"
#include "link/transport/candidates.h"
#include "link/trust/trust.h"

namespace tessary::app::config {

struct RelaySettings {
  std::string server;
  std::string name;
  std::string os;
  link::CertTrust trust;
};

// Built at the first call from config() and host_identity().
const RelaySettings& relay_settings();
RelaySettings make_relay_settings(const Config& cfg, std::string name, std::string os);

// The backend of the config-backed TrustStore: the pair remembered in [server_trust] for an
// endpoint (read without the config lock), and writing a new pair into it.
std::optional<link::Fingerprint> config_trust_lookup(std::string_view endpoint);
void config_trust_remember(std::string_view endpoint, const link::Fingerprint& fp);
std::shared_ptr<link::TrustStore> make_config_trust_store();

// The direct path's route probes, host and controller alike: config.toml's where set, else the
// public resolver's.
inline link::ProbeTargets direct_probe_targets(const Config& cfg) {
  auto probes = link::public_probe_targets();
  if (cfg.probe_v4) probes.v4 = *cfg.probe_v4;
  if (cfg.probe_v6) probes.v6 = *cfg.probe_v6;
  return probes;
}

}  // namespace tessary::app::config
