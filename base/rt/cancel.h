#pragma once
// Whether an exception is the runtime's cancellation (operation_aborted), which ends a wait
// normally rather than failing it.

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace tessary::rt {

// An aborted `||` throws its branches' exceptions wrapped (nested when the operators nest): what
// counts is the first of them, the one that ended the wait.
inline bool is_cancellation(std::exception_ptr e) {
  while (e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      return se.code() == boost::asio::error::operation_aborted;
    } catch (const boost::asio::multiple_exceptions& me) {
      e = me.first_exception();
      continue;
    } catch (...) {
    }
    return false;
  }
  return false;
}

}  // namespace tessary::rt
