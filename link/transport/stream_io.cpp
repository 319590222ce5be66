#include "link/transport/stream_io.h"

namespace tessary::link {
namespace {

class QuicCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int v) const override {
    quic::QuicError e;
    e.kind = static_cast<quic::ErrorKind>(v);
    return e.to_string();
  }
};

}  // namespace

const boost::system::error_category& quic_category() {
  static const QuicCategory c;
  return c;
}

}  // namespace tessary::link
