/*
 * Times one file's copy up to and down from a private sshd on loopback, giving a rate to set
 * beside another transfer path. The caller supplies a file, its size and its SHA-256;
 * scp_transfers creates keys and a configuration, starts the server, waits for a login to succeed,
 * then runs both copies in turn and hashes what arrived. The helpers produce the test file, the
 * digest and the rate, and share no state.
 */
#pragma once
// The reference for moving a file to and from another computer: scp against an sshd of our own
// (its own host key, client key and configuration in a temporary directory, on a free loopback
// port, started and stopped by its pid). Also the file helpers the transfer benchmarks share.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/fixtures/process.h"

namespace tessary::bench {

// Hashes in 1 MiB pieces, so memory use doesn't grow with the file. A file that can't be opened
// yields the digest of no bytes, not an error.
inline std::string sha256_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read is usually short and sets the stream's fail state; gcount still gives its
    // bytes, so they are hashed before the loop ends.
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

// The fixed seed gives the same bytes on every run. Blocks are 1 MiB (131072 words of 8 bytes) and
// the last is cut: 1.5 MiB is written as 1 MiB and then 512 KiB.
inline void write_random_file(const std::filesystem::path& p, std::size_t bytes) {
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

inline double mib_per_s(std::size_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// Both directions of one file, in MiB/s, and whether what arrived has the source's digest.
struct Transfer {
  // A rate stays 0 when its copy failed or never ran; a rate above 0 with a false flag means scp
  // succeeded but the digest differed.
  double down = 0, up = 0;
  bool down_ok = false, up_ok = false;
};

// Binding with port 0 lets the kernel choose; getsockname reads the choice back. The socket is
// closed so that sshd can bind the number itself.
inline std::uint16_t free_loopback_port() {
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

// `source` up to and down from an sshd on loopback, working in `dir`.
inline Transfer scp_transfers(const std::filesystem::path& dir, const std::filesystem::path& source, std::size_t bytes,
                              const std::string& digest) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  auto run = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
  Transfer t;
  const fs::path ssh = dir / "ssh";
  fs::create_directories(ssh);
  if (!run("ssh-keygen -q -t ed25519 -N '' -f '" + (ssh / "host_key").string() + "'") ||
      !run("ssh-keygen -q -t ed25519 -N '' -f '" + (ssh / "id").string() + "'")) {
    std::fprintf(stderr, "ssh-keygen failed\n");
    return t;
  }
  // copy_file throws if the target exists, so `dir` must not hold an earlier run's ssh directory.
  fs::copy_file(ssh / "id.pub", ssh / "authorized_keys");
  const std::uint16_t port = free_loopback_port();
  {
    // The enclosing block closes the stream, flushing the configuration before sshd reads it.
    std::ofstream cfg(ssh / "sshd_config");
    cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (ssh / "host_key").string()
        << "\nPidFile " << (ssh / "sshd.pid").string() << "\nAuthorizedKeysFile " << (ssh / "authorized_keys").string()
        << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
           "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n";
  }
  // sshd insists on its privilege separation directory; Debian's service creates it the same way.
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  // -D keeps sshd in the foreground, so the child held here is the server that stop() ends.
  tessary::testing::Child sshd = tessary::testing::spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (ssh / "sshd_config").string()}, {});
  // Port options stay out of the shared part: ssh takes -p, scp takes -P.
  const std::string common = "-q -i '" + (ssh / "id").string() +
                             "' -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                             " -o LogLevel=ERROR";
  const std::string scp = "scp " + common + " -P " + std::to_string(port) + " ";
  const std::string user = std::string(std::getenv("USER") ? std::getenv("USER") : "root") + "@127.0.0.1:";
  const fs::path up = dir / "scp-up.bin", down = dir / "scp-down.bin";
  bool ready = false;
  for (auto until = Clock::now() + std::chrono::seconds(20); !ready && Clock::now() < until;) {
    // A whole login is tried, so ready means that the keys work too, not just that the port is
    // open.
    ready = run("ssh " + common + " -p " + std::to_string(port) + " 127.0.0.1 true 2>/dev/null");
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ready) {
    auto start = Clock::now();
    if (run(scp + "'" + source.string() + "' '" + user + up.string() + "'")) {
      // The clock is read before the digest is computed, so hashing doesn't count.
      t.up = mib_per_s(bytes, Clock::now() - start);
      t.up_ok = sha256_of(up) == digest;
    }
    // The download fetches the source, not the uploaded copy, so a failed upload doesn't affect
    // it.
    start = Clock::now();
    if (run(scp + "'" + user + source.string() + "' '" + down.string() + "'")) {
      t.down = mib_per_s(bytes, Clock::now() - start);
      t.down_ok = sha256_of(down) == digest;
    }
  } else {
    std::fprintf(stderr, "sshd didn't answer on port %u\n", port);
  }
  sshd.stop();
  fs::remove(up, ec);
  fs::remove(down, ec);
  return t;
}

}  // namespace tessary::bench
