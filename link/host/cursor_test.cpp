#include "link/host/cursor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace tessary::link::host {
namespace {

using proto::CursorRef;
using proto::CursorShape;
using proto::HostMsg;

std::vector<std::uint8_t> seq_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(SipHash, PublishedTwoFourVectors) {
  // Key 00..0f; messages 00..n-1 (the reference vectors and the paper's worked example).
  std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  EXPECT_EQ(siphash(2, 4, k0, k1, seq_bytes(0)), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(siphash(2, 4, k0, k1, seq_bytes(1)), 0x74f839c593dc67fdull);
  EXPECT_EQ(siphash(2, 4, k0, k1, seq_bytes(15)), 0xa129ca6149be45e5ull);
}

// CPython 3.11 hashes non-empty bytes with SipHash-1-3; PYTHONHASHSEED=0 makes both keys 0.
// Python reports the value as a signed number and turns -1 into -2.
TEST(SipHash, OneThreeMatchesPythonBytesHash) {
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t n : {1, 3, 7, 8, 9, 15, 16, 17, 31, 64, 65, 1000}) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    inputs.push_back(v);
  }
  std::string script = "import sys\nfor l in sys.stdin.read().split():\n  print(hash(bytes.fromhex(l)))\n";
  std::string file = ::testing::TempDir() + "/siphash_inputs-" + std::to_string(::getpid()) + ".txt";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (auto& v : inputs) {
    for (auto b : v) std::fprintf(f, "%02x", b);
    std::fprintf(f, "\n");
  }
  std::fclose(f);
  std::string cmd = "PYTHONHASHSEED=0 python3 -c '" + script + "' < " + file;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  for (auto& v : inputs) {
    long long py = 0;
    ASSERT_EQ(std::fscanf(p, "%lld", &py), 1) << "python3 gave no answer";
    std::int64_t ours = static_cast<std::int64_t>(siphash13(v));
    if (ours == -1) ours = -2;
    EXPECT_EQ(ours, py) << "length " << v.size();
  }
  EXPECT_EQ(pclose(p), 0);
  std::remove(file.c_str());
}

CursorShape shape(std::uint8_t fill, std::uint16_t hot = 0) {
  CursorShape s;
  s.width = 2;
  s.height = 2;
  s.hot_x = hot;
  s.rgba.assign(16, fill);
  return s;
}

// A send queue double: records what is pushed and answers from a script.
struct Queue {
  std::vector<HostMsg> sent;
  std::vector<PushResult> answers;  // consumed front first; Queued when empty
  PushHostMsg fn() {
    return [this](const HostMsg& m) {
      PushResult r = PushResult::Queued;
      if (!answers.empty()) {
        r = answers.front();
        answers.erase(answers.begin());
      }
      if (r == PushResult::Queued) sent.push_back(m);
      return r;
    };
  }
};

struct Capture {
  std::uint64_t generation = 0;
  CursorSnapshot show(const CursorShape& s, std::uint32_t state = 1) {
    return {state, ++generation, std::make_shared<CursorShape>(s)};
  }
};

TEST(CursorCache, SeenPictureIsReferredToNotResentAcrossPipelines) {
  CursorCache cache;
  Queue q;
  Capture cap;
  CursorProgress first;  // one pipeline
  ASSERT_EQ(cursor_step(cache, {1, 0, nullptr}, first, q.fn()), CursorStep::Sent);
  EXPECT_EQ(q.sent.back(), HostMsg(HostMsg::Cursor{1, std::nullopt}));  // no picture yet

  cursor_step(cache, cap.show(shape(1)), first, q.fn());
  ASSERT_EQ(q.sent.size(), 3u);
  CursorRef a{0, 1};
  EXPECT_EQ(q.sent[1], HostMsg(HostMsg::CursorImage{a, shape(1)}));
  EXPECT_EQ(q.sent[2], HostMsg(HostMsg::Cursor{1, a}));
  cursor_step(cache, cap.show(shape(2)), first, q.fn());
  CursorRef b{1, 2};
  EXPECT_EQ(q.sent[3], HostMsg(HostMsg::CursorImage{b, shape(2)}));

  // The same picture again with a new capture generation, then after a restart.
  cursor_step(cache, cap.show(shape(1), 0), first, q.fn());
  EXPECT_EQ(q.sent.back(), HostMsg(HostMsg::Cursor{0, a}));
  CursorProgress second;
  std::size_t before = q.sent.size();
  cursor_step(cache, cap.show(shape(2)), second, q.fn());
  ASSERT_EQ(q.sent.size(), before + 1);
  EXPECT_EQ(q.sent.back(), HostMsg(HostMsg::Cursor{1, b}));

  // A state change without a new shape keeps the reference.
  cursor_step(cache, {0, cap.generation, std::make_shared<CursorShape>(shape(2))}, second, q.fn());
  EXPECT_EQ(q.sent.back(), HostMsg(HostMsg::Cursor{0, b}));
}

TEST(CursorCache, ThirtyThirdPictureEvictsLeastRecentlyUsed) {
  CursorCache cache;
  Queue q;
  Capture cap;
  CursorProgress p;
  for (int i = 0; i < 32; ++i) cursor_step(cache, cap.show(shape(static_cast<std::uint8_t>(i))), p, q.fn());
  cursor_step(cache, cap.show(shape(0)), p, q.fn());  // slot 0 is now the most recent
  cursor_step(cache, cap.show(shape(200)), p, q.fn());
  auto* img = std::get_if<HostMsg::CursorImage>(&q.sent[q.sent.size() - 2].v);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->reference.slot, 1);
  EXPECT_EQ(img->reference.generation, 34u);  // above every earlier generation
}

TEST(CursorCache, RefusalsRetryOrStop) {
  CursorCache cache;
  Queue q;
  Capture cap;
  CursorProgress p;
  q.answers = {PushResult::Full, PushResult::Queued};  // image refused, Cursor queued
  auto snap = cap.show(shape(5));
  EXPECT_EQ(cursor_step(cache, snap, p, q.fn()), CursorStep::Sent);
  EXPECT_TRUE(p.retry);
  EXPECT_EQ(p.seen_shape, 0u);
  EXPECT_EQ(q.sent.back(), HostMsg(HostMsg::Cursor{1, std::nullopt}));
  // The retry stores the picture again, with a new generation.
  EXPECT_EQ(cursor_step(cache, snap, p, q.fn()), CursorStep::Sent);
  EXPECT_FALSE(p.retry);
  EXPECT_EQ(q.sent[q.sent.size() - 2], HostMsg(HostMsg::CursorImage{{0, 2}, shape(5)}));

  q.answers = {PushResult::Closed};
  EXPECT_EQ(cursor_step(cache, cap.show(shape(6)), p, q.fn()), CursorStep::Stop);
  q.answers = {PushResult::Queued, PushResult::OverBudget};
  EXPECT_EQ(cursor_step(cache, cap.show(shape(7)), p, q.fn()), CursorStep::Stop);
}

}  // namespace
}  // namespace tessary::link::host
