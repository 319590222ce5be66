#pragma once
// Whether an exception is the runtime's cancellation (operation_aborted), which ends a wait
// normally rather than failing it.

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tessary::rt {

inline bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace tessary::rt
