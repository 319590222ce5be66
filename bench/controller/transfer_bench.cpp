// A large file down and up between the controller engine and a real host through tessary-relay
// on loopback, SHA-256 checked, beside scp of the same file to and from an sshd of our own (its
// own host key, client key and configuration in a temporary directory, on a free loopback port,
// started and stopped by its pid). The console side paces uploads as the web interface does: at
// most 16 MiB handed over beyond what the file pump reported as sent.
//
//   bench_controller_transfer [MiB]     (default 1024)

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "app/config/lang.h"
#include "app/config/test_support.h"
#include "bench/e2e/scp_reference.h"
#include "tests/controller/rig.h"
#include "tests/fixtures/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using Clock = std::chrono::steady_clock;
using tessary::bench::mib_per_s;
using tessary::bench::sha256_of;
using tessary::bench::Transfer;

// Polls every 5 ms. The condition is tested before the clock, so one that already holds returns
// true without sleeping, and one that turns true during the last sleep still counts even if the
// limit has passed.
template <class F>
bool wait_until(F cond, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Empty while no result with this id has come in, which is what the callers poll for. The id tells
// the download (1) from the upload (2), as both run on channel 1.
std::optional<link::SessionEvent::FileResult> result_of(tessary::testing::Console& c, std::uint32_t ch, std::uint32_t id) {
  for (auto& r : c.events<link::SessionEvent::FileResult>(ch))
    if (r.id == id) return r;
  return std::nullopt;
}

// The highest count reported so far, so the order of the events doesn't matter; 0 before the first
// report.
std::uint64_t progress_of(tessary::testing::Console& c, std::uint32_t ch, std::uint32_t id) {
  std::uint64_t done = 0;
  for (auto& p : c.events<link::SessionEvent::FileProgress>(ch))
    if (p.id == id) done = std::max(done, p.done);
  return done;
}

Transfer engine_transfers(const fs::path& dir, const fs::path& source, std::size_t bytes, const std::string& digest) {
  Transfer t;
  tessary::testing::EngineHostRig rig;
  if (!rig.start(app::config::Consent::Unattended, dir)) {
    std::fprintf(stderr, "the host or the console didn't reach the relay\n");
    return t;
  }
  auto r = rig.pair(1);
  if (!std::holds_alternative<link::ReplyValue>(r)) {
    std::fprintf(stderr, "connect failed: %s\n", std::get<proto::Problem>(r).to_string().c_str());
    return t;
  }
  const auto sid = std::get<link::ConnectOk>(std::get<link::ReplyValue>(r)).sid;
  auto& c = *rig.console;
  // Applies to each wait on its own, not to the whole run: the upload loop starts it anew for
  // every chunk.
  const auto limit = std::chrono::seconds(600);

  // The clock starts before the command, so the time to set up the transfer counts too.
  auto start = Clock::now();
  c.call(link::Command{sid, link::Command::Download{1, source.string()}});
  if (wait_until([&] { return result_of(c, 1, 1).has_value(); }, limit)) {
    auto res = *result_of(c, 1, 1);
    // The rate is taken before the saved file is hashed, which keeps the SHA-256 pass out of the
    // measured time.
    t.down = mib_per_s(bytes, Clock::now() - start);
    t.down_ok = res.state == proto::FileState(proto::FileState::Saved) && res.path && sha256_of(*res.path) == digest;
    if (res.path) fs::remove(*res.path);
  }

  start = Clock::now();
  c.call(link::Command{sid, link::Command::FileOpen{2, "upload.bin", bytes}});
  std::ifstream in(source, std::ios::binary);
  std::vector<std::uint8_t> chunk(link::kMaxUploadChunk);
  constexpr std::uint64_t kAhead = 16u << 20;
  // With nothing reported yet, chunks go out until sent reaches 16777216; the loop then waits for
  // progress to rise above 0 before it reads the next one.
  for (std::uint64_t sent = 0; sent < bytes;) {
    if (!wait_until([&] { return sent < progress_of(c, 1, 2) + kAhead; }, limit)) break;
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    // The last read may fill only part of the buffer, so only the bytes really read are handed
    // over and counted.
    auto n = static_cast<std::size_t>(in.gcount());
    if (!link::on_upload_chunk(c.core(), sid, 2, {chunk.data(), n})) break;
    sent += n;
  }
  // Also reached when the loop broke off early; the digest check below then decides whether the
  // upload counts as good.
  c.call(link::Command{sid, link::Command::FileClose{2}});
  if (wait_until([&] { return result_of(c, 1, 2).has_value(); }, limit)) {
    auto res = *result_of(c, 1, 2);
    t.up = mib_per_s(bytes, Clock::now() - start);
    t.up_ok = res.state == proto::FileState(proto::FileState::Saved) && res.path && sha256_of(*res.path) == digest;
    if (res.path) fs::remove(*res.path);
  }
  rig.stop();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  // MiB to bytes: 1024 << 20 is 1073741824.
  const std::size_t bytes = mib << 20;
  const fs::path dir = app::config::testing::make_temp_dir();
  ::setenv("TESSARY_CONFIG", (dir / "config.toml").c_str(), 1);
  // Installed before the rig starts, so the run works with the fake store; taken out again at the
  // end.
  app::os::set_secret_store(app::config::testing::fake_secret_store("me"));
  app::choose_lang(app::Lang::En);

  const fs::path files = dir / "host-files";
  fs::create_directories(files);
  const fs::path source = files / "payload.bin";
  tessary::bench::write_random_file(source, bytes);
  // Hashed once, then handed to both runs as the reference for their copies.
  const std::string digest = sha256_of(source);

  // One after the other, so that the two don't compete for processor and disk.
  Transfer ours = engine_transfers(dir, source, bytes, digest);
  Transfer scp = tessary::bench::scp_transfers(dir, source, bytes, digest);
  std::printf("%zu MiB, MiB/s (SHA-256 match)\n", mib);
  // A ratio above 1 means the engine was faster; 0.00 is printed when scp gave no rate.
  std::printf("engine download %8.1f (%s)   scp download %8.1f (%s)   ratio %.2f\n", ours.down,
              ours.down_ok ? "yes" : "NO", scp.down, scp.down_ok ? "yes" : "NO", scp.down > 0 ? ours.down / scp.down : 0.0);
  std::printf("engine upload   %8.1f (%s)   scp upload   %8.1f (%s)   ratio %.2f\n", ours.up,
              ours.up_ok ? "yes" : "NO", scp.up, scp.up_ok ? "yes" : "NO", scp.up > 0 ? ours.up / scp.up : 0.0);

  app::os::set_secret_store(nullptr);
  // With an error code the removal reports failure without throwing, so leftover files can't
  // change the exit status.
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Only the engine's two digest checks decide the status; a failed scp or a low ratio shows in
  // the output alone.
  return ours.down_ok && ours.up_ok ? 0 : 1;
}
