#pragma once
// A file service on a real runtime with a session queue that the test reads itself.

#include <optional>
#include <vector>

#include "base/rt/test_util.h"
#include "link/host/files/files.h"

namespace tessary::link::testing {

struct FileSession {
  rt::Runtime& rt;
  std::shared_ptr<SendQueue> queue = std::make_shared<SendQueue>();
  std::optional<FileService> service;
  std::vector<proto::HostMsg> seen;

  FileSession(rt::Runtime& r, FilePlaces places, FileRights rights = FileRights::process()) : rt(r) {
    service.emplace(SendQueueProducer(queue),
                    FileSessionSetup{[places] { return places; }, [rights] { return rights; },
                                     FileTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1)}});
  }
  ~FileSession() { end(); }

  void send(FileRequest r) { rt::testing::run_on(rt, service->handle(std::move(r))); }
  void end() { service.reset(); }

  // Everything queued since the last call, control row first.
  std::vector<proto::HostMsg> take() {
    std::vector<proto::HostMsg> out;
    for (std::uint8_t row : {SendQueue::kControlRow, SendQueue::kBulkRow}) {
      while (auto f = queue->row(row).try_next()) {
        auto m = proto::decode_host_msg(proto::ByteView((*f)->data() + 4, (*f)->size() - 4));
        if (m) out.push_back(std::move(*m));
      }
    }
    seen.insert(seen.end(), out.begin(), out.end());
    return out;
  }
  // Waits until `pred` holds for everything taken so far.
  template <class P>
  bool wait_for(P pred) {
    return rt::testing::eventually([&] {
      take();
      return pred(seen);
    });
  }
};

template <class T>
const T* as(const proto::HostMsg& m) {
  return std::get_if<T>(&m.v);
}

}  // namespace tessary::link::testing
