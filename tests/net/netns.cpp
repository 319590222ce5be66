/*
 * Builds a test network of four namespaces with ip(8) and removes it again. Host and controller
 * each get one veth link to the relay and one to the middle, where either a Forwarder or a kernel
 * bridge joins the two direct links. create() checks the requirements, clears leftovers and then
 * builds; the destructor deletes the namespaces. Work that must happen inside a namespace goes
 * through run_in().
 */
#include "tests/net/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/net/forwarder.h"

namespace tessary::testing {
namespace {

constexpr const char* kPrefix = "tsy-net-";
constexpr const char* kNsDir = "/run/netns";

// Null when no path is executable. ip() formats the result unchecked, so unavailable() has to pass
// before anything here calls it.
const char* ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

// Runs ip(8) with `args` split on spaces; quiet unless it fails.
Status ip(const std::string& args) {
  std::string cmd = fmt::format("{} {} 2>&1", ip_tool(), args);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return fail(Error::os("popen", errno));
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int rc = ::pclose(p);
  if (rc != 0) return failf("ip {}: {}", args, out);
  return {};
}

void remove_stale() {
  DIR* d = ::opendir(kNsDir);
  if (!d) return;
  std::vector<std::string> stale;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(kPrefix, 0) != 0) continue;
    auto rest = n.substr(std::strlen(kPrefix));
    auto pid = std::atoi(rest.c_str());
    // For "tsy-net-1234-h" atoi stops at the dash and gives 1234. Signal 0 only asks whether that
    // process exists, and ESRCH means its namespaces are left over. Zero and negative numbers
    // would address process groups, hence the first test.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(n);
  }
  ::closedir(d);
  for (auto& n : stale) (void)ip("netns del " + n);
}

// Transmit checksums computed by the sender, not left for hardware that a forwarded frame never
// meets: a frame passed on by AF_PACKET keeps a partial checksum otherwise and gets dropped.
Status checksum_offload_off(const std::string& ifname) {
  // The socket is only a handle for the ioctl, which looks the interface up in the calling
  // thread's namespace, so this has to run inside run_in().
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::os("socket", errno));
  ethtool_value v{};
  v.cmd = ETHTOOL_STXCSUM;
  v.data = 0;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&v);
  int rc = ::ioctl(fd, SIOCETHTOOL, &ifr);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::os("SIOCETHTOOL", e));
  return {};
}

}  // namespace

std::optional<std::string> TestNet::unavailable() {
  if (::geteuid() != 0) return "making network namespaces needs root";
  if (!ip_tool()) return "ip(8) from iproute2 isn't installed";
  return std::nullopt;
}

std::string TestNet::name(Ns ns) const {
  // Indexed by the enum's value, so the order here must match that of Ns.
  static const char* suffix[] = {"-h", "-c", "-r", "-m"};
  return prefix_ + suffix[static_cast<int>(ns)];
}

void TestNet::run_in(Ns ns, const std::function<void()>& fn) const {
  std::string path = std::string(kNsDir) + "/" + name(ns);
  // setns() moves only the calling thread, so a short-lived one enters the namespace and the
  // caller stays where it was. The join lets fn use the caller's locals by reference.
  std::thread t([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "can't enter %s: %s\n", path.c_str(), std::strerror(errno));
      // Going on would run fn against the wrong network.
      std::abort();
    }
    ::close(fd);
    fn();
  });
  t.join();
}

Result<std::unique_ptr<TestNet>> TestNet::create(bool bridge) {
  if (auto why = unavailable()) return fail(*why);
  remove_stale();
  std::unique_ptr<TestNet> net(new TestNet());
  net->prefix_ = fmt::format("{}{}", kPrefix, ::getpid());
  if (auto st = net->build(bridge); !st) return fail(st.error());
  return net;
}

Status TestNet::build(bool bridge) {
  auto h = name(Ns::host), c = name(Ns::controller), r = name(Ns::relay), m = name(Ns::middle);
  for (auto& n : {h, c, r, m})
    if (auto st = ip("netns add " + n); !st) return st;
  // From here on the destructor deletes the namespaces, also when a later step fails.
  made_ = true;
  // Three subnets: host to relay, controller to relay, and the direct one shared by host and
  // controller. The middle's ends get no address because it only passes frames on. Interface names
  // may repeat, since each namespace has its own.
  const std::string steps[] = {
      fmt::format("link add relay0 netns {} type veth peer name host0 netns {}", h, r),
      fmt::format("link add relay0 netns {} type veth peer name ctl0 netns {}", c, r),
      fmt::format("link add direct0 netns {} type veth peer name host0 netns {}", h, m),
      fmt::format("link add direct0 netns {} type veth peer name ctl0 netns {}", c, m),
      fmt::format("-n {} addr add 10.77.1.2/24 dev relay0", h),
      fmt::format("-n {} addr add 10.77.3.2/24 dev direct0", h),
      fmt::format("-n {} addr add 10.77.2.2/24 dev relay0", c),
      fmt::format("-n {} addr add 10.77.3.3/24 dev direct0", c),
      fmt::format("-n {} addr add 10.77.1.1/24 dev host0", r),
      fmt::format("-n {} addr add 10.77.2.1/24 dev ctl0", r),
  };
  for (auto& s : steps)
    if (auto st = ip(s); !st) return st;
  for (auto& [ns, dev] : std::vector<std::pair<std::string, std::string>>{
           {h, "lo"}, {h, "relay0"}, {h, "direct0"}, {c, "lo"}, {c, "relay0"}, {c, "direct0"},
           {r, "lo"}, {r, "host0"}, {r, "ctl0"}, {m, "host0"}, {m, "ctl0"}})
    if (auto st = ip(fmt::format("-n {} link set {} up", ns, dev)); !st) return st;
  Status st;
  for (auto ns : {Ns::host, Ns::controller}) run_in(ns, [&] {
      // Once one namespace fails, the next is skipped, which keeps the first error.
      if (st) st = checksum_offload_off("direct0");
    });
  if (!st) return st;
  if (bridge) {
    for (auto& s : {fmt::format("-n {} link add br0 type bridge", m), fmt::format("-n {} link set host0 master br0", m),
                    fmt::format("-n {} link set ctl0 master br0", m), fmt::format("-n {} link set br0 up", m)})
      if (auto st2 = ip(s); !st2) return st2;
    return {};
  }
  Result<std::unique_ptr<Forwarder>> fw = fail("not started");
  // Started inside the middle namespace because its sockets look up host0 and ctl0 there. They
  // stay tied to it after this temporary thread ends.
  run_in(Ns::middle, [&] { fw = Forwarder::start("host0", "ctl0"); });
  if (!fw) return fail(fw.error());
  forwarder_ = std::move(*fw);
  return {};
}

Status TestNet::cut_direct(bool cut) const {
  // With a forwarder, a cut drops IPv4 but lets ARP through, and restoring sets the loss to 0
  // whatever it was before. With a bridge, the whole device goes down.
  if (forwarder_) {
    forwarder_->set_loss(cut ? 1.0 : 0.0);
    return {};
  }
  return ip(fmt::format("-n {} link set br0 {}", name(Ns::middle), cut ? "down" : "up"));
}

TestNet::~TestNet() {
  // The forwarder goes first, so its threads have ended and its sockets are closed before the
  // middle namespace is deleted.
  forwarder_.reset();
  if (!made_) return;
  for (auto ns : {Ns::host, Ns::controller, Ns::relay, Ns::middle}) (void)ip("netns del " + name(ns));
}

}  // namespace tessary::testing
