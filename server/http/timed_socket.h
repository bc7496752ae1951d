#pragma once
// A TCP socket whose reads, writes and connects each run under a time limit.
//
// The usual way, a timer armed before every operation and cancelled after
// it, costs a timer registration and one more completion through the event
// loop's queue per operation: on a keep-alive connection that is several of
// each per request. Here a limit is only written down (a clock read and two
// stores), and one watchdog timer per socket looks at it: it is armed for
// the limit or for `check_every` ahead, whichever comes first, and on waking
// either closes the socket (the limit has passed: the running operation ends
// and `settle` reports it as timed out), arms itself again (the limit lies
// further ahead), or rests (no operation runs). It is moved earlier only
// when a new limit ends before it would wake; with `check_every` no longer
// than the shortest limit in use that never happens. A limit counts only
// while its operation runs: `settle` lifts it.
//
// Like the socket, a TimedSocket is used from its executor only, which must
// run one handler at a time (a strand, or a context run by one thread).

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

namespace quorvex::server {

class TimedSocket {
 public:
  using Clock = std::chrono::steady_clock;

  TimedSocket(boost::asio::ip::tcp::socket socket, Clock::duration check_every);
  TimedSocket(const boost::asio::any_io_executor& executor, Clock::duration check_every);
  ~TimedSocket();
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;
  TimedSocket(TimedSocket&&) noexcept;
  TimedSocket& operator=(TimedSocket&&) noexcept;

  boost::asio::ip::tcp::socket& socket();

  // The operation about to start must end by `deadline`.
  void limit(Clock::time_point deadline);
  void limit_after(Clock::duration span) { limit(Clock::now() + span); }

  // Lifts the limit once an operation has ended, and gives back its
  // `error`, or beast::error::timeout when the limit closed the socket.
  boost::beast::error_code settle(boost::beast::error_code error);

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  static void on_watchdog(const std::weak_ptr<State>& weak, unsigned arming);
  std::shared_ptr<State> state_;
};

}  // namespace quorvex::server
