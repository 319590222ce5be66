// tessary-relay's command line as a newcomer meets it: asking for help gives the usage, alone,
// and success; an unknown option gives its error, the usage and failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/fixtures/process.h"

namespace tessary::testing {
namespace {

struct RelayRun {
  int code = -1;
  std::string out;  // standard output and error together
};

RelayRun relay_with(const std::string& option) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  Child child = spawn({"sh", "-c", "exec \"$0\" \"$1\" 2>&1", TESSARY_RELAY_BIN, option}, current_environment(),
                      {.stdout_fd = fds[1]});
  ::close(fds[1]);
  RelayRun r;
  auto status = finish_run(child, fds[0], r.out, std::chrono::seconds(30));
  if (status && status->signal == 0) r.code = status->code;
  return r;
}

TEST(RelayCommandLine, HelpAndUnknownOptions) {
  const std::string usage = "usage: tessary-relay [options]\n";
  for (const char* help : {"--help", "-h"}) {
    RelayRun r = relay_with(help);
    EXPECT_EQ(r.code, 0) << help;
    EXPECT_EQ(r.out.rfind(usage, 0), 0u) << help << ": " << r.out;
    EXPECT_EQ(r.out.find("unknown option"), std::string::npos) << help << ": " << r.out;
  }
  RelayRun bad = relay_with("--no-such-option");
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out.rfind("tessary-relay: unknown option \"--no-such-option\"\n" + usage, 0), 0u) << bad.out;
}

}  // namespace
}  // namespace tessary::testing
