#pragma once
// Jobs for the GTK main thread, shared by the web-view back ends. They outlive nothing: once the
// shell is gone (`alive` false), queued jobs are skipped.

#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>

namespace tessary::app::shell::webview {

struct PostState {
  std::atomic<bool> alive{true};
};

namespace posted_detail {
struct PostedJob {
  std::shared_ptr<PostState> state;
  std::function<void()> job;
};
inline gboolean run(gpointer data) {
  auto* p = static_cast<PostedJob*>(data);
  if (p->state->alive) p->job();
  return G_SOURCE_REMOVE;
}
inline void destroy(gpointer data) { delete static_cast<PostedJob*>(data); }
}  // namespace posted_detail

// Queues `job` for the main loop; false once the shell has gone.
inline bool post_job(const std::shared_ptr<PostState>& state, std::function<void()> job) {
  if (!state->alive) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, posted_detail::run, new posted_detail::PostedJob{state, std::move(job)},
                  posted_detail::destroy);
  return true;
}

// Queues `job` for the main loop `ms` milliseconds from now; false once the shell has gone.
inline bool post_job_after(const std::shared_ptr<PostState>& state, unsigned ms, std::function<void()> job) {
  if (!state->alive) return false;
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, posted_detail::run, new posted_detail::PostedJob{state, std::move(job)},
                     posted_detail::destroy);
  return true;
}

}  // namespace tessary::app::shell::webview
