#pragma once
// Reading the pipe's byte stream on either end: one read at a time, as a wait that may lose
// to other events without losing bytes, and the whole lines it completes.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "app/service/pipe_protocol.h"
#include "base/error.h"
#include "base/rt/asio.h"

namespace tessary::app::service {

using PipeSocket = asio::local::stream_protocol::socket;

struct PipeRead {
  boost::system::error_code ec;  // eof at the end of the stream
  std::size_t n = 0;
};

// One read into `buf`. Cancelled, it throws and has read nothing; other failures are results.
asio::awaitable<PipeRead> read_some(PipeSocket& sock, std::vector<char>& buf);

// The lines that `read` completes (at the end of the stream, the last one too); an error for a
// failed read or a faulty line. `ended` tells whether the stream is over.
Result<std::vector<std::string>> take_lines(LineSplitter& lines, const PipeRead& read, const std::vector<char>& buf,
                                            bool& ended);

// Writes one whole line.
asio::awaitable<Status> write_line(PipeSocket& sock, const std::string& line);

}  // namespace tessary::app::service
