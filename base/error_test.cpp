/*
 * Pins the printed order of the chain, the shape of OS errors, and that with_context changes a
 * failure but passes a success through.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(Error, ChainPrintsOutermostFirst) {
  Error e("disk full");
  e.context("can't write config.toml.tmp").context("can't create config.toml");
  EXPECT_EQ(e.to_string(), "can't create config.toml: can't write config.toml.tmp: disk full");
  EXPECT_EQ(fmt::format("{}", e), e.to_string());
  EXPECT_EQ(e.parts().front(), "can't create config.toml");
  EXPECT_EQ(e.innermost(), "disk full");
}

TEST(Error, OsErrorCarriesCallAndCode) {
  Error e = Error::os("open", ENOENT).context("can't read config.toml");
  // Three links print here: the added context, the call, and the system's message, which carries
  // its number in the same link.
  EXPECT_EQ(e.to_string(), "can't read config.toml: open: No such file or directory (2)");
  EXPECT_EQ(e.os_errno(), ENOENT);
  EXPECT_EQ(Error::os_code(EACCES).to_string(), "Permission denied (13)");
}

TEST(Error, WithContextOnlyTouchesFailures) {
  Result<int> ok = 3;
  EXPECT_EQ(with_context(std::move(ok), "x").value(), 3);
  Result<int> bad = fail("inner");
  EXPECT_EQ(with_context(std::move(bad), "outer").error().to_string(), "outer: inner");
}

}  // namespace
}  // namespace tessary
