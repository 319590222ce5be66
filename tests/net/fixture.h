#pragma once
// A test with its own namespace network, skipped (saying why) where it can't be made.

#include <gtest/gtest.h>

#include <memory>

#include "tests/net/netns.h"

namespace tessary::testing {

class NetTest : public ::testing::Test {
 protected:
  // Subclasses call this first and stop when it skipped or failed (`ready()` is false).
  void SetUp() override {
    if (auto why = TestNet::unavailable()) GTEST_SKIP() << *why;
    auto net = TestNet::create();
    ASSERT_TRUE(net) << net.error().to_string();
    net_ = std::move(*net);
  }
  bool ready() const { return net_ != nullptr; }

  std::unique_ptr<TestNet> net_;
};

}  // namespace tessary::testing
