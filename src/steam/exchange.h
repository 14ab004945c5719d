// One cancellable network exchange over Boost.Asio: the operations run on an
// io_context on the caller's own thread, and the end of the caller's Context
// closes the socket, which ends a connect, write or read under way at once.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.h"
#include "base/error.h"
#include "steam/address.h"

namespace brisvane::steam {

class Exchange {
public:
  using ErrorCode = boost::system::error_code;

  // `context` must outlive the exchange.
  explicit Exchange(const Context& context);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  boost::asio::io_context& Io() { return io_; }

  // Connects `socket` (made on Io()) to the host and port of `address`, and
  // closes that socket when the context ends. An IP address is used as is; a
  // name is looked up first, and that lookup is not cut short by the context.
  ErrorCode Connect(boost::asio::ip::tcp::socket& socket, const Address& address);

  // Starts one asynchronous operation with `start`, which receives the
  // completion handler to give it, and waits for it on this thread. Returns
  // the operation's outcome, or operation_aborted once the context has ended;
  // after that no operation is started again.
  template <class Start> ErrorCode Run(Start&& start) {
    if (stopped_ || context_.Done()) return boost::asio::error::operation_aborted;
    ErrorCode outcome;
    bool finished = false;
    start([&outcome, &finished](ErrorCode error, auto&&...) {
      outcome = error;
      finished = true;
    });
    wait(finished);
    // A handler left queued after a stop would write to this frame; it never
    // runs, since stopped_ keeps the io_context from being run again.
    return stopped_ ? ErrorCode(boost::asio::error::operation_aborted) : outcome;
  }

  // The cause to report for a failed step: the context's error once it has
  // ended, else "<operation>: <reason>".
  Error Cause(std::string_view operation, const ErrorCode& error) const;

private:
  void wait(const bool& finished);

  const Context& context_;
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  bool stopped_ = false; // touched on the caller's thread only
  // Last, so that it is gone before what its callback touches.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

} // namespace brisvane::steam
