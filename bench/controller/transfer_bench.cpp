// A large file down and up between the controller engine and a real host through tessary-relay
// on loopback, SHA-256 checked, beside scp of the same file to and from an sshd of our own (its
// own host key, client key and configuration in a temporary directory, on a free loopback port,
// started and stopped by its pid). The console side paces uploads as the web interface does: at
// most 16 MiB handed over beyond what the file pump reported as sent.
//
//   bench_controller_transfer [MiB]     (default 1024)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "app/config/lang.h"
#include "app/config/test_support.h"
#include "tests/controller/rig.h"
#include "tests/fixtures/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using Clock = std::chrono::steady_clock;

std::string sha256_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

void write_random_file(const fs::path& p, std::size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 g(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::size_t done = 0; done < bytes;) {
    for (auto& w : block) w = g();
    std::size_t n = std::min(bytes - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

double mib_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

template <class F>
bool wait_until(F cond, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<link::SessionEvent::FileResult> result_of(tessary::testing::Console& c, std::uint32_t ch, std::uint32_t id) {
  for (auto& r : c.events<link::SessionEvent::FileResult>(ch))
    if (r.id == id) return r;
  return std::nullopt;
}

std::uint64_t progress_of(tessary::testing::Console& c, std::uint32_t ch, std::uint32_t id) {
  std::uint64_t done = 0;
  for (auto& p : c.events<link::SessionEvent::FileProgress>(ch))
    if (p.id == id) done = std::max(done, p.done);
  return done;
}

struct Transfer {
  double down = 0, up = 0;  // MiB/s
  bool down_ok = false, up_ok = false;
};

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
  const auto limit = std::chrono::seconds(600);

  auto start = Clock::now();
  c.call(link::Command{sid, link::Command::Download{1, source.string()}});
  if (wait_until([&] { return result_of(c, 1, 1).has_value(); }, limit)) {
    auto res = *result_of(c, 1, 1);
    t.down = mib_per_s(bytes, Clock::now() - start);
    t.down_ok = res.state == proto::FileState(proto::FileState::Saved) && res.path && sha256_of(*res.path) == digest;
    if (res.path) fs::remove(*res.path);
  }

  start = Clock::now();
  c.call(link::Command{sid, link::Command::FileOpen{2, "upload.bin", bytes}});
  std::ifstream in(source, std::ios::binary);
  std::vector<std::uint8_t> chunk(link::kMaxUploadChunk);
  constexpr std::uint64_t kAhead = 16u << 20;
  for (std::uint64_t sent = 0; sent < bytes;) {
    if (!wait_until([&] { return sent < progress_of(c, 1, 2) + kAhead; }, limit)) break;
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (!link::on_upload_chunk(c.core(), sid, 2, {chunk.data(), n})) break;
    sent += n;
  }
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

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

Transfer scp_transfers(const fs::path& dir, const fs::path& source, std::size_t bytes, const std::string& digest) {
  Transfer t;
  const fs::path ssh = dir / "ssh";
  fs::create_directories(ssh);
  if (!run("ssh-keygen -q -t ed25519 -N '' -f '" + (ssh / "host_key").string() + "'") ||
      !run("ssh-keygen -q -t ed25519 -N '' -f '" + (ssh / "id").string() + "'")) {
    std::fprintf(stderr, "ssh-keygen failed\n");
    return t;
  }
  fs::copy_file(ssh / "id.pub", ssh / "authorized_keys");
  const std::uint16_t port = free_loopback_port();
  {
    std::ofstream cfg(ssh / "sshd_config");
    cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (ssh / "host_key").string()
        << "\nPidFile " << (ssh / "sshd.pid").string() << "\nAuthorizedKeysFile " << (ssh / "authorized_keys").string()
        << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
           "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n";
  }
  // sshd insists on its privilege separation directory; Debian's service creates it the same way.
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  pid_t sshd = tessary::testing::spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (ssh / "sshd_config").string()}, {});
  const std::string common = "-q -i '" + (ssh / "id").string() +
                             "' -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                             " -o LogLevel=ERROR";
  const std::string scp = "scp " + common + " -P " + std::to_string(port) + " ";
  const std::string user = std::string(std::getenv("USER") ? std::getenv("USER") : "root") + "@127.0.0.1:";
  const fs::path up = dir / "scp-up.bin", down = dir / "scp-down.bin";
  bool ready = wait_until(
      [&] { return run("ssh " + common + " -p " + std::to_string(port) + " 127.0.0.1 true 2>/dev/null"); },
      std::chrono::seconds(20));
  if (ready) {
    auto start = Clock::now();
    if (run(scp + "'" + source.string() + "' '" + user + up.string() + "'")) {
      t.up = mib_per_s(bytes, Clock::now() - start);
      t.up_ok = sha256_of(up) == digest;
    }
    start = Clock::now();
    if (run(scp + "'" + user + source.string() + "' '" + down.string() + "'")) {
      t.down = mib_per_s(bytes, Clock::now() - start);
      t.down_ok = sha256_of(down) == digest;
    }
  } else {
    std::fprintf(stderr, "sshd didn't answer on port %u\n", port);
  }
  tessary::testing::end_process(sshd);
  fs::remove(up, ec);
  fs::remove(down, ec);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t bytes = mib << 20;
  const fs::path dir = app::config::testing::make_temp_dir();
  ::setenv("TESSARY_CONFIG", (dir / "config.toml").c_str(), 1);
  app::os::set_secret_store(app::config::testing::fake_secret_store("me"));
  app::choose_lang(app::Lang::En);

  const fs::path files = dir / "host-files";
  fs::create_directories(files);
  const fs::path source = files / "payload.bin";
  write_random_file(source, bytes);
  const std::string digest = sha256_of(source);

  Transfer ours = engine_transfers(dir, source, bytes, digest);
  Transfer scp = scp_transfers(dir, source, bytes, digest);
  std::printf("%zu MiB, MiB/s (SHA-256 match)\n", mib);
  std::printf("engine download %8.1f (%s)   scp download %8.1f (%s)   ratio %.2f\n", ours.down,
              ours.down_ok ? "yes" : "NO", scp.down, scp.down_ok ? "yes" : "NO", scp.down > 0 ? ours.down / scp.down : 0.0);
  std::printf("engine upload   %8.1f (%s)   scp upload   %8.1f (%s)   ratio %.2f\n", ours.up,
              ours.up_ok ? "yes" : "NO", scp.up, scp.up_ok ? "yes" : "NO", scp.up > 0 ? ours.up / scp.up : 0.0);

  app::os::set_secret_store(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ours.down_ok && ours.up_ok ? 0 : 1;
}
