#include "link/host/files/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/rt/thread.h"

namespace tessary::link {

Status take_file_rights(const FileUser& user) {
  std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return fail(Error::os("setgroups", errno));
  ::syscall(SYS_setfsgid, user.gid);
  // Both calls answer with the value before; asking with -1 changes nothing and tells the current one.
  if (static_cast<unsigned>(::syscall(SYS_setfsgid, -1)) != user.gid) return fail(Error::os("setfsgid", EPERM));
  ::syscall(SYS_setfsuid, user.uid);
  if (static_cast<unsigned>(::syscall(SYS_setfsuid, -1)) != user.uid) return fail(Error::os("setfsuid", EPERM));
  return {};
}

FileThreads::FileThreads(FileRights rights, unsigned threads) : rights_(std::move(rights)) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { loop(); });
}

FileThreads::~FileThreads() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void FileThreads::post(Job job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void FileThreads::loop() {
  rt::set_current_thread_name("tessary-files");
  std::optional<Error> refused;
  if (rights_.kind == FileRights::Kind::Nobody) {
    refused = Error(std::string(kNoConsoleUser));
  } else if (rights_.kind == FileRights::Kind::User) {
    if (auto r = take_file_rights(rights_.user); !r)
      refused = std::move(r.error()).context(fmt::format("can't take the file rights of user {}", rights_.user.uid));
  }
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(refused ? &*refused : nullptr);
  }
}

}  // namespace tessary::link
