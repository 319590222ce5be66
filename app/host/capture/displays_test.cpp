/*
 * Checks the order and numbering that order_displays gives to hand-made monitor lists, so no
 * display server is needed. A table of cases compares names and indexes, then one more list
 * compares whole records, which covers positions, sizes and the primary flag.
 */
#include "app/host/capture/displays.h"

#include <gtest/gtest.h>

namespace tessary::app::host {
namespace {

struct Case {
  const char* what;
  std::vector<Monitor> monitors;  // in the server's order
  std::vector<std::string> expected;
};

TEST(DisplayOrder, PrimaryThenLeftThenTop) {
  const Case cases[] = {
      {"primary right of a secondary",
       {{"LEFT", -1920, 0, 1920, 1080, false}, {"MAIN", 0, 0, 1920, 1080, true}},
       {"MAIN", "LEFT"}},
      {"vertical stack, primary in the middle",
       {{"LOW", 0, 1080, 1920, 1080, false}, {"MID", 0, 0, 1920, 1080, true}, {"TOP", 0, -1080, 1920, 1080, false}},
       {"MID", "TOP", "LOW"}},
      {"no primary answer: the one at (0, 0)",
       {{"B", 1920, 0, 1920, 1080, std::nullopt}, {"A", 0, 0, 1920, 1080, std::nullopt}},
       {"A", "B"}},
      {"equal keys keep the server's order",
       {{"FIRST", 100, 0, 800, 600, false}, {"SECOND", 100, 0, 800, 600, false}},
       {"FIRST", "SECOND"}},
  };
  for (const auto& c : cases) {
    auto d = order_displays(c.monitors);
    // A size mismatch has to end the test here, since the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(d.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < d.size(); ++i) {
      EXPECT_EQ(d[i].name, c.expected[i]) << c.what;
      EXPECT_EQ(d[i].index, i) << c.what;
    }
  }
  // Neither monitor has a primary answer, so the expected flags come from position: (0, 0) gives
  // true, (1920, 0) false.
  auto d = order_displays({{"B", 1920, 0, 1920, 1080, std::nullopt}, {"A", 0, 0, 1280, 1024, std::nullopt}});
  EXPECT_EQ(d[0], (proto::DisplayInfo{0, "A", 0, 0, 1280, 1024, true}));
  EXPECT_EQ(d[1], (proto::DisplayInfo{1, "B", 1920, 0, 1920, 1080, false}));
}

}  // namespace
}  // namespace tessary::app::host
