// A large file up and down through the whole program as a user moves it: chosen in the web
// console's file panel (Chromium), sent through the console bridge, the controller engine and
// tessary-relay on loopback to the real host agent, which saves it in its console user's folder;
// then fetched back from the host's home folder into the console's folder. SHA-256 checked, and
// beside scp of the same file to and from an sshd on loopback, in the same run. The direct path
// may take over once it is up, as it would for a user.
//
//   bench_e2e_transfer [MiB]     (default 512)

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/e2e/scp_reference.h"
#include "tests/e2e/rig.h"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using namespace tessary::e2e;
using Clock = std::chrono::steady_clock;

bench::Transfer console_transfers(Rig& rig, const fs::path& source, std::size_t bytes, const std::string& digest) {
  bench::Transfer t;
  const auto limit = std::chrono::milliseconds(600'000);
  const std::string name = source.filename().string();

  auto start = Clock::now();
  auto up = rig.browser({{"do", "upload"}, {"paths", {source.string()}}});
  if (up) up = rig.browser({{"do", "transfer"}, {"name", name}, {"want", "saved"}, {"timeoutMs", limit.count()}}, limit);
  if (up) {
    t.up = bench::mib_per_s(bytes, Clock::now() - start);
    const fs::path landed = rig.home() / "Downloads" / "Corvantis" / name;
    t.up_ok = bench::sha256_of(landed) == digest;
    // Back down from where it landed, into the console's folder. The clock starts at the click
    // on the file, as the upload's starts when the file is chosen: finding the folder is the
    // user's browsing, not the transfer.
    auto down = rig.browser({{"do", "browse"}, {"path", rig.home().string()}});
    for (const char* folder : {"Downloads", "Corvantis"})
      if (down) down = rig.browser({{"do", "choose"}, {"name", folder}});
    start = Clock::now();
    if (down) down = rig.browser({{"do", "choose"}, {"name", name}});
    // The newest transfer of that name, first in the panel's list.
    if (down) down = rig.browser({{"do", "transfer"}, {"name", name}, {"want", "saved"}, {"timeoutMs", limit.count()}}, limit);
    if (down) {
      t.down = bench::mib_per_s(bytes, Clock::now() - start);
      t.down_ok = bench::sha256_of(rig.console_folder() / name) == digest;
    } else {
      std::fprintf(stderr, "download: %s\n", down.error().c_str());
    }
    fs::remove(landed);
  } else {
    std::fprintf(stderr, "upload: %s\n", up.error().c_str());
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const std::size_t bytes = mib << 20;
  auto started = Rig::start({.access = "open", .consent = "unattended", .console_user = true});
  if (!started) {
    std::fprintf(stderr, "rig: %s\n", started.error().c_str());
    return 1;
  }
  Rig& rig = **started;
  auto code = rig.code();
  auto ready = rig.open_browser();
  if (ready && code) {
    auto live = rig.browser({{"do", "connect"}, {"code", *code}});
    if (!live) ready = std::unexpected(live.error());
  }
  if (!ready || !code) {
    std::fprintf(stderr, "session: %s\n", !code ? code.error().c_str() : ready.error().c_str());
    return 1;
  }
  const fs::path source = rig.dir() / "payload.bin";
  bench::write_random_file(source, bytes);
  const std::string digest = bench::sha256_of(source);

  bench::Transfer ours = console_transfers(rig, source, bytes, digest);
  bench::Transfer scp = bench::scp_transfers(rig.dir(), source, bytes, digest);
  std::printf("%zu MiB, MiB/s (SHA-256 match)\n", mib);
  std::printf("console upload   %8.1f (%s)   scp upload   %8.1f (%s)   ratio %.2f\n", ours.up, ours.up_ok ? "yes" : "NO",
              scp.up, scp.up_ok ? "yes" : "NO", scp.up > 0 ? ours.up / scp.up : 0.0);
  std::printf("console download %8.1f (%s)   scp download %8.1f (%s)   ratio %.2f\n", ours.down,
              ours.down_ok ? "yes" : "NO", scp.down, scp.down_ok ? "yes" : "NO", scp.down > 0 ? ours.down / scp.down : 0.0);
  return ours.up_ok && ours.down_ok ? 0 : 1;
}
