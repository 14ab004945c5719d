/*
 * Runs asynchronous socket steps one after another on the caller's thread, so that the end of the
 * context can interrupt them. Connect starts its steps through Run, wait pumps their handlers, and
 * the stop callback closes the socket recorded by Connect.
 */
#include "steam/exchange.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "base/system_error.h"

namespace brisvane::steam {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

Exchange::Exchange(const Context& context) : context_(context) {
  // The callback runs on the cancelling thread; posting hands the close to
  // the caller's thread, which owns the socket.
  onStop_.emplace(context.Token(), [this] {
    asio::post(io_, [this] {
      stopped_ = true;
      if (socket_ != nullptr) {
        ErrorCode ignored;
        socket_->close(ignored);
      }
      io_.stop();
    });
  });
}

// `finished` is a reference because a handler run inside this loop changes it. The restart is
// needed since an io_context that ran out of work stays stopped.
void Exchange::wait(const bool& finished) {
  io_.restart();
  while (!finished && !stopped_) {
    if (io_.run_one() == 0) break;
  }
}

Exchange::ErrorCode Exchange::Connect(Tcp::socket& socket, const Address& address) {
  // Recorded before any step starts, so a stop during the name lookup closes it too.
  socket_ = &socket;
  ErrorCode error;
  const auto port = static_cast<unsigned short>(std::stoi(address.Port));
  const asio::ip::address ip = asio::ip::make_address(address.Host, error);
  // A literal IP address needs no lookup.
  if (!error) {
    return Run([&](auto done) { socket.async_connect(Tcp::endpoint(ip, port), std::move(done)); });
  }
  Tcp::resolver resolver(io_);
  Tcp::resolver::results_type endpoints;
  error = Run([&](auto done) {
    resolver.async_resolve(
        address.Host, address.Port,
        [&endpoints, done = std::move(done)](const ErrorCode& failure,
                                             Tcp::resolver::results_type found) mutable {
          endpoints = std::move(found);
          done(failure);
        });
  });
  if (error) return error;
  return Run([&](auto done) { asio::async_connect(socket, endpoints, std::move(done)); });
}

Error Exchange::Cause(std::string_view operation, const ErrorCode& error) const {
  // An ended context closes the socket, so its own error is reported ahead of the resulting socket
  // error.
  if (Error ended = context_.Err()) return ended;
  return SystemError(operation, std::error_code(error));
}

} // namespace brisvane::steam
