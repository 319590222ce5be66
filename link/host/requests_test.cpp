/*
 * Checks the filter as a plain function, one message in and at most one request out, with no
 * session or lanes. The cases sit on the edges: the last known input values against the first
 * unknown ones, each size limit against one byte more, and settings outside both ends of their
 * ranges.
 */
#include "link/host/requests.h"

#include <gtest/gtest.h>

namespace tessary::link::host {
namespace {

using M = proto::ControllerMsg;
using R = ControllerRequest;

// These helpers take raw numbers, so a test can build values this side has no name for.
proto::InputEvent button(std::uint32_t b) { return proto::InputEvent::MouseButton{b, true}; }
proto::InputEvent touch(std::uint32_t phase) { return proto::InputEvent::Touch{1, phase, 0, 0}; }
proto::InputEvent system(std::uint32_t action) { return proto::InputEvent::System{action}; }

TEST(FilterControllerMsg, InputLosesOnlyWhatANewerPeerSent) {
  // Every event here is unknown, so the whole message must vanish instead of arriving as an empty
  // batch.
  auto all_unknown = M::Input{7, {button(5), touch(4), system(11), button(77)}};
  EXPECT_FALSE(filter_controller_msg(all_unknown));

  // Only button 5 goes. Button 4, phase 3 and action 10 are each one below the unknown values
  // above, and text has nothing to be unknown.
  auto mixed = M::Input{7, {button(5), button(4), touch(3), system(10), proto::InputEvent::Text{"x"}}};
  auto r = filter_controller_msg(mixed);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (R{R::Input{{button(4), touch(3), system(10), proto::InputEvent::Text{"x"}}}}));
}

// The sizes are written out as numbers, so changing a limit constant fails here. The direct offer
// at the end is refused for its kind, not its size.
TEST(FilterControllerMsg, SizeLimitsAreInclusive) {
  auto text = [](std::size_t n) { return std::string(n, 'a'); };
  struct Case {
    const char* what;
    M msg;
    bool passes;
  } cases[] = {
      {"clipboard at the limit", M::Clipboard{text(1'048'576)}, true},
      {"clipboard one over", M::Clipboard{text(1'048'577)}, false},
      {"file name at the limit", M::FileOpen{1, text(1020), 5}, true},
      {"file name one over", M::FileOpen{1, text(1021), 5}, false},
      {"chunk at the limit", M::FileData{1, proto::Bytes(262'144)}, true},
      {"chunk one over", M::FileData{1, proto::Bytes(262'145)}, false},
      {"listing without a path", M::ListDir{std::nullopt}, true},
      {"listing path at the limit", M::ListDir{text(4096)}, true},
      {"listing path one over", M::ListDir{text(4097)}, false},
      {"download path at the limit", M::Download{2, text(4096)}, true},
      {"download path one over", M::Download{2, text(4097)}, false},
      {"close", M::FileClose{3}, true},
      {"cancel", M::FileCancel{3}, true},
      {"direct offer", M::Direct{}, false},
  };
  // The filter takes its message by value, so each row is copied and stays intact.
  for (auto& c : cases) EXPECT_EQ(filter_controller_msg(c.msg).has_value(), c.passes) << c.what;
}

TEST(FilterControllerMsg, SettingsAreClampedAndOtherRequestsPassUnchanged) {
  // Each field starts out of range except the 720, which must come through untouched. Codec 9 and
  // priority 4 fall back to H264 and Latency.
  proto::QualitySettings q;
  q.fps = 0;
  q.bitrate_kbps = 50;
  q.codec = 9;
  q.priority = 4;
  q.max_short = 720;
  auto r = filter_controller_msg(M::Settings{q});
  ASSERT_TRUE(r);
  auto got = std::get<R::Settings>(r->v).settings;
  EXPECT_EQ(got.fps, 1);
  EXPECT_EQ(got.bitrate_kbps, 100u);
  EXPECT_EQ(got.codec, proto::Codec::H264);
  EXPECT_EQ(got.priority, proto::VideoPriority::Latency);
  EXPECT_EQ(got.max_short, 720);
  // Now the upper ends: 200 comes down to 120 and 200000 to 100000.
  q.fps = 200;
  q.bitrate_kbps = 200000;
  got = std::get<R::Settings>(filter_controller_msg(M::Settings{q})->v).settings;
  EXPECT_EQ(got.fps, 120);
  EXPECT_EQ(got.bitrate_kbps, 100000u);

  EXPECT_EQ(*filter_controller_msg(M::RequestKeyframe{41}), (R{R::RequestKeyframe{41u}}));
  EXPECT_EQ(*filter_controller_msg(M::SelectDisplay{2}), (R{M::SelectDisplay{2}}));
  EXPECT_EQ(*filter_controller_msg(M::Mic{true}), (R{M::Mic{true}}));
}

}  // namespace
}  // namespace tessary::link::host
