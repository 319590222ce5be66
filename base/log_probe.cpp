// Test helper: sets up logging as a mode would and emits a fixed set of events.
#include <cstring>

#include "base/log.h"

int main(int argc, char** argv) {
  using namespace tessary;
  const char* setup = argc > 1 ? argv[1] : "desktop";
  if (std::strcmp(setup, "agent") == 0) log::init_logging();
  else if (std::strcmp(setup, "cli") == 0) log::init_cli_logging();
  else log::init_desktop_logging();
  log::init_cli_logging();  // a second set-up is ignored

  TLOG_DEBUG("tessary_lib::ephemeral", "removed a leftover directory");
  TLOG_DEBUG("tessary_lib::config", "config debug");
  TLOG_INFO("tessary_lib::config", "config info");
  TLOG_INFO("tessary_link::quic", "quic info");
  TLOG_WARN("tessary_link::quic", "quic warn");
  TLOG_INFO("ngtcp2", "ngtcp2 info");
  TLOG_INFO("tessary_link::transport", "session established", log::field("session_id", 7), log::field("peer", "bob"));
  TLOG_INFO("tessary_lib", "bad utf8 \xff end");
  log::flush();
  return 0;
}
