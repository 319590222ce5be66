#pragma once
// The short name every library of ours uses for Boost.Asio (tessary::asio, also seen from
// tessary::rt, tessary::link and the rest).

namespace boost::asio {}

namespace tessary {
namespace asio = boost::asio;
}
