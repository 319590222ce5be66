/*
 * Describes how the program is started: parse_options turns the argument list into a CommandLine,
 * which carries the server's Options beside the settings that stand apart from them, and kUsage is
 * the text that explains the same switches to the user. Both parsing functions return a Result
 * rather than a bare value.
 */
#pragma once
// tessary-relay's command line.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "relay/server.h"

namespace tessary::relay {

// One string, joined from adjacent literals, so each line has to bring its own line break. The
// defaults are written out by hand and must be changed along with the values they describe, such
// as threads below. The figure of 1024 follows from the budget: half of 256 MiB is 128 MiB, which
// at 128 KiB each holds 1024 connections, fewer than the 4096 allowed.
inline constexpr const char* kUsage =
    "usage: tessary-relay [options]\n"
    "  --listen ADDR:PORT       where to listen (default 127.0.0.1:7380; port 0: any free port)\n"
    "  --cert FILE --key FILE   the certificate (DER) and key (PKCS#8 DER); made when missing\n"
    "  --threads N              runtime threads (default 2)\n"
    "  --max-connections N      connections at once (default 4096; fewer when they would take more\n"
    "                           than half the buffer budget at 128 KiB each: 1024 with its default)\n"
    "  --max-per-address N      connections and handshakes at once from one IPv4 address or IPv6\n"
    "                           /48 (default 256)\n"
    "  --buffer-budget-mib N    memory the relay may take beyond its idle figure; what the connections\n"
    "                           leave is for lanes, beyond which the session holding most is stopped\n"
    "                           (default 256)\n"
    "  --help                   this text\n"
    "  --accounts FILE          technician accounts: user, password, name, blocked (0/1), tab-separated\n"
    "  --require-login          controllers sign in before they connect (feature bit 0)\n"
    "test hooks:\n"
    "  --hello-versions MIN:MAX the versions offered in the hello answer (default 9:9)\n"
    "  --hello-chosen N|none    the chosen version (default 9)\n"
    "  --hello-features N       the feature bits (default 0)\n"
    "  --hello-login-flag       tell a required login as a boolean in the hello, not as bit 0\n"
    "  --hello-delay-ms N       answer the hello this late\n"
    "  --hello-withhold         never answer the hello\n"
    "  --hello-raw HEX          these bytes instead of the hello answer, then the stream ends\n"
    "  --inject HEX             a frame written after the hello answer (repeatable)\n"
    "  --inject-file FILE       the same, from a file (repeatable)\n"
    "  --end-after-hello        end the control stream after the hello answer\n"
    "  --withhold-connect       never answer Connect\n"
    "  --withhold-account       never answer Login or AccountToken\n"
    "  --drop-datagrams         pass no datagram\n"
    "  --stall-lanes            open lanes onwards but pass no byte\n"
    "  --lane-delay-ms N        open lanes onwards at once, pass their bytes this late\n"
    "  --reply-limit-ms N       close a client whose messages stay unread this long (default 10000)\n"
    "  --request-limits CB:CR:AB:AR  requests a connection may send at once and per second, and an\n"
    "                           address (default 256:4:1024:64)\n";

struct CommandLine {
  Options server;
  // Repeated as the default of --threads in kUsage.
  unsigned threads = 2;
  bool help = false;  // print the usage and nothing else
};

// The arguments are views, so the strings behind them must outlive the call.
Result<CommandLine> parse_options(const std::vector<std::string_view>& args);
Result<link::quic::Address> parse_socket_address(std::string_view text);

}  // namespace tessary::relay
