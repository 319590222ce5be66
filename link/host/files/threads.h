#pragma once
// A session's file threads. Linux keeps credentials per thread, so a thread that set its file
// system uid, gid and groups with the raw system calls does every file operation with that
// user's rights, while the rest of the process stays root. glibc's wrappers would change the
// whole process (setgroups) or act the same as the raw call (setfsuid); the raw calls are
// used for all three so that only these threads change. The threads never serve anything
// else, so the rights can't leak into other work.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/rt/runtime.h"
#include "link/host/files/files.h"

namespace tessary::link {

// Takes `user`'s file rights on the calling thread: supplementary groups, then the file system
// gid, then uid, each read back. Dropping the file system uid from 0 also drops the thread's
// capabilities to override file permissions.
Status take_file_rights(const FileUser& user);

class FileThreads {
 public:
  // Starts `threads` threads with `rights` (Kind::Process: the process's own; Kind::Nobody
  // isn't meant to get threads, every job fails with kNoConsoleUser).
  FileThreads(FileRights rights, unsigned threads = 2);
  // Finishes the queued jobs and joins.
  ~FileThreads();
  FileThreads(const FileThreads&) = delete;
  FileThreads& operator=(const FileThreads&) = delete;

  const FileRights& rights() const { return rights_; }

  // Runs `fn` on one of the threads and resumes on the caller's executor with its result, as
  // rt::blocking does. When the thread couldn't take the rights, `fn` never runs and the
  // result is that error.
  template <class F>
  asio::awaitable<rt::detail::BlockingResult<F>> run(F fn) {
    using R = rt::detail::BlockingResult<F>;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [this](auto handler, F fn) {
          auto back = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          post([h = std::move(handler), fn = std::move(fn), back](const Error* refused) mutable {
            R r = refused ? R(std::unexpected(*refused)) : rt::detail::run_caught(fn);
            asio::post(back, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
          });
        },
        asio::use_awaitable, std::move(fn));
  }

 private:
  // A job gets the thread's refusal, or null when it may run.
  using Job = std::move_only_function<void(const Error*)>;
  void post(Job job);
  void loop();

  const FileRights rights_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessary::link
