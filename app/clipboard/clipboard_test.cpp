// The provider's rules over a scripted clipboard, with the jobs run when the test says so.

#include "app/clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <utility>

namespace tessary::app::clipboard {
namespace {

// `seq` rises with copy() and with a successful write, like an owner change on a real clipboard. A
// failed write leaves both `text` and `seq` alone.
struct FakeClipboard final : ClipboardBackend {
  std::uint32_t seq = 1;
  std::optional<std::string> text;  // none: no text (empty, or an image)
  int fail_reads = 0, fail_writes = 0;
  int reads = 0, writes = 0;
  std::function<void()> while_writing;  // runs inside the next write
  std::uint32_t sequence() override { return seq; }
  std::expected<std::string, ReadFailure> get_text() override {
    ++reads;
    // Each failure uses up one count, so a value of 3 exhausts the three attempts of one read job.
    if (fail_reads > 0) return --fail_reads, std::unexpected(ReadFailure::Failed);
    if (!text) return std::unexpected(ReadFailure::NoText);
    return *text;
  }
  bool set_text(const std::string& t) override {
    ++writes;
    // The hook is taken out before it is called, so it runs once even if more writes follow.
    if (auto f = std::exchange(while_writing, nullptr)) f();
    if (fail_writes > 0) return --fail_writes, false;
    text = t;
    ++seq;
    return true;
  }
  void copy(std::optional<std::string> t) {
    text = std::move(t);
    ++seq;
  }
};

// The runner only queues jobs, so a test can look at the state between a handover and the work
// itself, all on one thread.
class ClipboardRules : public ::testing::Test {
 protected:
  void SetUp() override {
    clip = std::make_shared<FakeClipboard>();
    set_backend(clip);
    set_job_runner([this](std::function<void()> job) { jobs.push_back(std::move(job)); });
  }
  void TearDown() override {
    // Leftover jobs run first, because the writer's `busy` flag and the read in flight belong to
    // the process and would carry over into the next test. The runner captures `this`, so it has
    // to be withdrawn before the fixture goes.
    run_jobs();
    set_job_runner(nullptr);
    set_backend(nullptr);
  }
  void run_jobs() {
    while (!jobs.empty()) {
      // A job leaves the queue before it runs, since it may append another one: writer_job() does
      // so when a text came in meanwhile.
      auto j = std::move(jobs.front());
      jobs.pop_front();
      j();
    }
  }
  // Polls the way the session does until the provider has an answer for the current content.
  std::optional<std::string> poll(ClipboardProvider& p) {
    // For changed content the first call normally only starts the read and the second collects it.
    // Nullopt after three rounds means there is nothing to report.
    for (int i = 0; i < 3; ++i) {
      if (auto t = p.clipboard_watch()) return t;
      run_jobs();
    }
    return std::nullopt;
  }
  std::shared_ptr<FakeClipboard> clip;
  std::deque<std::function<void()>> jobs;
};

TEST_F(ClipboardRules, OnlyChangesAfterTheProviderWasMadeAreReportedOnce) {
  clip->copy("before");
  auto p = new_clipboard_provider();
  EXPECT_EQ(poll(*p), std::nullopt);
  EXPECT_EQ(clip->reads, 0) << "an unchanged sequence number costs no read";
  clip->copy("copied");
  EXPECT_EQ(p->clipboard_watch(), std::nullopt) << "the first poll starts the read";
  run_jobs();
  EXPECT_EQ(p->clipboard_watch(), "copied");
  EXPECT_EQ(poll(*p), std::nullopt);
}

TEST_F(ClipboardRules, WhatTheProviderWroteOrReportedIsNotEchoed) {
  auto p = new_clipboard_provider();
  p->clipboard_write("from the peer");
  run_jobs();
  EXPECT_EQ(clip->text, "from the peer");
  // The write raised the sequence number from 1 to 2, so the provider does read once; the hash
  // stored by the writer job then keeps it quiet.
  EXPECT_EQ(poll(*p), std::nullopt) << "read back, same hash";
  EXPECT_EQ(clip->reads, 1);
  p->clipboard_write("from the peer");
  EXPECT_TRUE(jobs.empty()) << "the clipboard already holds it";

  clip->copy("local");
  EXPECT_EQ(poll(*p), "local");
  // Reporting "local" recorded its hash as well, so the same text coming back from the peer starts
  // no job.
  p->clipboard_write("local");
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(clip->writes, 1);
}

TEST_F(ClipboardRules, OnlyTheNewestPendingTextIsWritten) {
  auto p = new_clipboard_provider();
  p->clipboard_write("one");
  ASSERT_EQ(jobs.size(), 1u);
  p->clipboard_write("two");
  // Takes the place of "two" in the pending slot. The writer is already marked busy, so no second
  // job is queued.
  p->clipboard_write("three");
  EXPECT_EQ(jobs.size(), 1u) << "one writer job";
  EXPECT_EQ(p->clipboard_watch(), std::nullopt) << "nothing is reported while a write is busy";
  run_jobs();
  EXPECT_EQ(clip->text, "three");
  EXPECT_EQ(clip->writes, 1);
}

// A text handed over while the writer writes goes to a job of its own, through the runner of
// that moment: a host that withdrew its pool meanwhile gets no more work on it.
TEST_F(ClipboardRules, ATextHandedOverDuringAWriteGoesToTheRunnerOfThatMoment) {
  auto p = new_clipboard_provider();
  std::deque<std::function<void()>> later;
  // The hook runs inside set_text(), where the writer holds none of its locks, so "two" can be
  // handed over from there. writer_job() finds it pending afterwards and asks for the runner only
  // then, which is why it lands in `later`.
  clip->while_writing = [&] {
    p->clipboard_write("two");
    set_job_runner([&](std::function<void()> job) { later.push_back(std::move(job)); });
  };
  p->clipboard_write("one");
  run_jobs();
  EXPECT_EQ(clip->text, "one");
  ASSERT_EQ(later.size(), 1u);
  later.front()();
  EXPECT_EQ(clip->text, "two");
  EXPECT_EQ(clip->writes, 2);
}

TEST_F(ClipboardRules, NonTextAndSizeLimits) {
  auto p = new_clipboard_provider();
  clip->copy("text");
  EXPECT_EQ(poll(*p), "text");
  // Having no text moves the seen sequence number on but leaves the seen hash as it was.
  clip->copy(std::nullopt);  // an image
  EXPECT_EQ(poll(*p), std::nullopt);
  clip->copy("text");
  EXPECT_EQ(poll(*p), std::nullopt) << "its hash is still the one seen";
  clip->copy("other");
  EXPECT_EQ(poll(*p), "other");
  clip->copy("");
  EXPECT_EQ(poll(*p), std::nullopt);

  // The limit is inclusive: 1,048,576 bytes pass, one more counts as no text when read and is
  // dropped before any job when written.
  const std::string most(kMaxText, 'x'), too_much(kMaxText + 1, 'y');
  clip->copy(most);
  EXPECT_EQ(poll(*p), most);
  clip->copy(too_much);
  EXPECT_EQ(poll(*p), std::nullopt);
  p->clipboard_write(too_much);
  EXPECT_TRUE(jobs.empty());
  // Changing the first byte keeps the length at the limit but alters the hash. `most` itself was
  // just reported, so writing it would be skipped.
  p->clipboard_write("z" + most.substr(1));
  run_jobs();
  EXPECT_EQ(clip->text->size(), kMaxText);
}

TEST_F(ClipboardRules, OneReadServesEveryProvider) {
  auto a = new_clipboard_provider(), b = new_clipboard_provider();
  clip->copy("shared");
  EXPECT_EQ(a->clipboard_watch(), std::nullopt);
  // `b` finds the read of `a` in flight and starts none of its own. The result stays cached after
  // `a` has collected it, so `b` gets it too.
  EXPECT_EQ(b->clipboard_watch(), std::nullopt);
  EXPECT_EQ(jobs.size(), 1u);
  run_jobs();
  EXPECT_EQ(a->clipboard_watch(), "shared");
  EXPECT_EQ(b->clipboard_watch(), "shared");
  EXPECT_EQ(clip->reads, 1);
}

TEST_F(ClipboardRules, FailuresAreRetriedLater) {
  auto p = new_clipboard_provider();
  // Three failures use up all attempts of one writer job. No hash is stored, so the second
  // handover isn't taken for a repeat.
  clip->fail_writes = 3;
  p->clipboard_write("stubborn");
  run_jobs();
  EXPECT_EQ(clip->writes, 3);
  EXPECT_FALSE(clip->text);
  p->clipboard_write("stubborn");  // not remembered as written: tried again
  run_jobs();
  EXPECT_EQ(clip->text, "stubborn");

  auto q = new_clipboard_provider();
  clip->copy("hard to read");
  clip->fail_reads = 3;
  EXPECT_EQ(q->clipboard_watch(), std::nullopt);
  run_jobs();
  EXPECT_EQ(clip->reads, 3);
  // This poll discards the failed outcome and queues the next read in one go.
  EXPECT_EQ(q->clipboard_watch(), std::nullopt) << "nothing cached: a new read starts";
  run_jobs();
  EXPECT_EQ(clip->reads, 4);
  EXPECT_EQ(q->clipboard_watch(), "hard to read");
}

TEST_F(ClipboardRules, APendingTextOfAProviderThatLeftIsDropped) {
  auto p = new_clipboard_provider();
  p->clipboard_write("orphan");
  // The provider held the only strong reference to its cell, so the writer job can't lock it and
  // drops the text without calling the back end.
  p.reset();
  run_jobs();
  EXPECT_EQ(clip->writes, 0);
}

}  // namespace
}  // namespace tessary::app::clipboard
