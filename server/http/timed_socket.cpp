#include "server/http/timed_socket.h"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace quorvex::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TimedSocket::State {
  State(tcp::socket s, Clock::duration every)
      : socket(std::move(s)), watchdog(socket.get_executor()), check_every(every) {}

  tcp::socket socket;
  asio::steady_timer watchdog;
  const Clock::duration check_every;
  // The running operation's limit; max between operations.
  Clock::time_point deadline = Clock::time_point::max();
  // When the armed watchdog fires; max while it is not armed.
  Clock::time_point wake = Clock::time_point::max();
  // Tells the watchdog's current wait from one it replaced.
  unsigned arming = 0;
  bool timed_out = false;
};

TimedSocket::TimedSocket(tcp::socket socket, Clock::duration check_every)
    : state_(std::make_shared<State>(std::move(socket), std::max(check_every, Clock::duration(std::chrono::milliseconds(1))))) {}

TimedSocket::TimedSocket(const asio::any_io_executor& executor, Clock::duration check_every)
    : TimedSocket(tcp::socket(executor), check_every) {}

TimedSocket::~TimedSocket() = default;
TimedSocket::TimedSocket(TimedSocket&&) noexcept = default;
TimedSocket& TimedSocket::operator=(TimedSocket&&) noexcept = default;

tcp::socket& TimedSocket::socket() { return state_->socket; }

void TimedSocket::limit(Clock::time_point deadline) {
  state_->deadline = deadline;
  // A watchdog due no later than the limit finds it in time; only an
  // earlier limit needs it moved.
  if (deadline < state_->wake) arm(state_);
}

boost::beast::error_code TimedSocket::settle(boost::beast::error_code error) {
  state_->deadline = Clock::time_point::max();
  if (state_->timed_out && error) return boost::beast::error::timeout;
  return error;
}

void TimedSocket::on_watchdog(const std::weak_ptr<State>& weak, unsigned arming) {
  const std::shared_ptr<State> state = weak.lock();
  if (!state || state->arming != arming) return;  // gone, or replaced by an earlier wake
  state->wake = Clock::time_point::max();
  if (state->deadline == Clock::time_point::max()) return;  // rests until the next limit
  if (Clock::now() >= state->deadline) {
    state->timed_out = true;
    boost::system::error_code ignored;
    state->socket.close(ignored);  // ends the running operation
    return;
  }
  arm(state);
}

void TimedSocket::arm(const std::shared_ptr<State>& state) {
  state->wake = std::min(state->deadline, Clock::now() + state->check_every);
  const unsigned arming = ++state->arming;
  state->watchdog.expires_at(state->wake);
  state->watchdog.async_wait([weak = std::weak_ptr<State>(state), arming](const boost::system::error_code&) {
    on_watchdog(weak, arming);
  });
}

}  // namespace quorvex::server
