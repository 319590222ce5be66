/*
 * Builds the relay connection's settings from the configuration and host identity, and backs
 * first-use certificate trust with config.toml. The configured pin selects the trust mode. In
 * first-use mode the trust store calls the lookup, which reads the file afresh, and the remember
 * function, which edits it.
 */
#include "app/config/relay_settings.h"

#include "app/config/config.h"
#include "app/config/host_identity.h"
#include "app/config/text.h"
#include "base/log.h"

namespace tessary::app::config {

RelaySettings make_relay_settings(const Config& cfg, std::string name, std::string os) {
  RelaySettings r;
  r.server = cfg.server;
  r.name = std::move(name);
  r.os = std::move(os);
  auto fp = link::parse_fingerprint(cfg.server_fp);
  // Three outcomes: an error, a fingerprint, or success with none. A malformed pin refuses to
  // connect instead of falling back to first use, which would silently drop the pin.
  if (!fp) {
    TLOG_ERROR(kLog, "config.toml: invalid server_fp ({}), refusing to connect", fp.error());
    r.trust = link::CertTrust::refused();
  } else if (*fp) {
    r.trust = link::CertTrust::fixed_to(**fp);
  } else {
    r.trust = link::CertTrust::first_use(make_config_trust_store());
  }
  return r;
}

const RelaySettings& relay_settings() {
  static const RelaySettings r = make_relay_settings(config(), host_identity().name, host_identity().os);
  return r;
}

std::optional<link::Fingerprint> config_trust_lookup(std::string_view endpoint) {
  auto path = config_path();
  if (!path) return std::nullopt;
  auto text = read_config_text(*path);
  if (!text || !*text) return std::nullopt;
  auto doc = parse_toml(**text);
  if (!doc) return std::nullopt;
  TomlValue t = (*doc)["server_trust"];
  if (!t.is_table()) return std::nullopt;
  auto server = t["server"].string();
  auto fp = t["fp"].string();
  // The file holds a single pair, so a fingerprint saved for another endpoint counts as none. Only
  // the server name is trimmed before the comparison.
  if (!server || !fp || trim_unicode(*server) != endpoint) return std::nullopt;
  auto parsed = link::parse_fingerprint(*fp);
  // An fp without a fingerprint parses successfully, so both levels are checked.
  if (!parsed || !*parsed) return std::nullopt;
  return **parsed;
}

void config_trust_remember(std::string_view endpoint, const link::Fingerprint& fp) {
  auto st = edit_config([&](TomlDocument& doc) -> Status {
    remember_server_fingerprint(doc, endpoint, fp);
    return {};
  });
  if (!st) TLOG_INFO(kLog, "can't save the server certificate fingerprint ({}), keeping it in memory", st.error());
}

std::shared_ptr<link::TrustStore> make_config_trust_store() {
  // The store keeps the pair in memory first, so it holds for the process whatever the file does.
  return std::make_shared<link::TrustStore>(link::TrustStore::Backend{config_trust_lookup, config_trust_remember});
}

}  // namespace tessary::app::config
