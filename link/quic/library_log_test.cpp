// The QUIC and TLS libraries' records reach our log only when the filter asks for them, and
// carry no key material. A binary of its own: the TLS library reads SSLKEYLOGFILE once, at its
// first handshake in the process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "link/quic/endpoint.h"

namespace tessary::link::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One connection on 127.0.0.1 that carries a few bytes each way, then closes.
void talk() {
  asio::thread_pool pool(2);
  const Address lo{proto::IpAddr::v4(127, 0, 0, 1), 0};
  auto cert = *generate_self_signed("tessary");
  auto server = *Endpoint::create(pool.get_executor(), *UdpSocket::bind(lo));
  auto client = *Endpoint::create(pool.get_executor(), *UdpSocket::bind(lo));
  ServerConfig sc;
  sc.identity = cert.identity;
  sc.alpn = {"tessary/1"};
  ASSERT_TRUE(server->listen(sc).has_value());
  ClientConfig cc;
  cc.server_name = "tessary";
  cc.alpn = {"tessary/1"};
  cc.verify = [fp = cert.fingerprint](const PeerCertificate& p) { return p.fingerprint == fp; };
  auto to = *server->local_address();
  auto fut = asio::co_spawn(
      asio::make_strand(pool),
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
      [&]() -> asio::awaitable<bool> {
        auto c = co_await client->connect(to, cc);
        if (!c) co_return false;
        auto s = co_await server->accept();
        if (!s) co_return false;
        auto out = co_await (*c)->open_uni();
        if (!out) co_return false;
        const std::uint8_t hello[] = {'h', 'i'};
        co_await (*out)->write(hello);
        (*out)->finish();
        auto in = co_await (*s)->accept_uni();
        std::uint8_t buf[8];
        auto n = co_await (*in)->read(buf);
        co_return n && *n == 2;
      },
      asio::use_future);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  client->close();
  server->close();
  pool.join();
}

std::string captured_with(const char* filter) {
  auto out = std::make_shared<std::ostringstream>();
  log::install(*log::Filter::parse(filter), std::make_shared<spdlog::sinks::ostream_sink_mt>(*out), {});
  talk();
  log::flush();
  std::string text = out->str();
  log::install(log::Filter::default_filter(), std::make_shared<spdlog::sinks::ostream_sink_mt>(*out), {});
  return text;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(LibraryLog, RecordsFollowTheFilterAndHoldNoSecrets) {
  auto keylog = std::filesystem::temp_directory_path() / ("tessary-keylog-" + std::to_string(::getpid()));
  ::setenv("SSLKEYLOGFILE", keylog.c_str(), 1);

  std::string quiet = captured_with("info,ngtcp2=warn");
  EXPECT_EQ(quiet.find("ngtcp2: "), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("gnutls: "), std::string::npos) << quiet;

  std::string loud = captured_with("info,ngtcp2=trace,gnutls=trace");
  EXPECT_NE(loud.find("trace ngtcp2: "), std::string::npos);
  EXPECT_NE(loud.find("gnutls: "), std::string::npos);

  // The traffic secrets of both handshakes, as the TLS library wrote them down for debuggers:
  // none of them may appear in what its own records said.
  std::ifstream in(keylog);
  std::string label, random, secret;
  int secrets = 0;
  while (in >> label >> random >> secret) {
    ++secrets;
    EXPECT_EQ(loud.find(secret), std::string::npos) << label;
    EXPECT_EQ(loud.find(upper(secret)), std::string::npos) << label;
  }
  EXPECT_GE(secrets, 4) << "no key log written: the check proves nothing";
  // Nor the keys and IVs derived from them, which the library prints above the levels we use.
  for (const char* label : {"WRITE KEY", "WRITE IV", "INT: "}) EXPECT_EQ(loud.find(label), std::string::npos) << label;
  std::filesystem::remove(keylog);
}

}  // namespace
}  // namespace tessary::link::quic
