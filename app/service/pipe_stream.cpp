#include "app/service/pipe_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tessary::app::service {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited in place, or as a Select wait inside the connection whose frame holds the socket and the buffer
asio::awaitable<PipeRead> read_some(PipeSocket& sock, std::vector<char>& buf) {
  try {
    std::size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::use_awaitable);
    co_return PipeRead{{}, n};
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return PipeRead{e.code(), 0};
  }
}

Result<std::vector<std::string>> take_lines(LineSplitter& lines, const PipeRead& read, const std::vector<char>& buf,
                                            bool& ended) {
  ended = read.ec == asio::error::eof;
  if (read.ec && !ended) return fail(Error(read.ec.message()).context("read"));
  lines.append(std::string_view(buf.data(), read.n));
  std::vector<std::string> out;
  for (;;) {
    auto next = ended ? lines.finish() : lines.next();
    if (!next) return fail(std::string(fault_text(next.error())));
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited in place by the connection, whose frame holds the socket and the line
asio::awaitable<Status> write_line(PipeSocket& sock, const std::string& line) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error(ec.message()).context("write"));
  co_return Status{};
}

}  // namespace tessary::app::service
