#pragma once
// Asio's steady timer, with the timer queue and service behind it, and the
// exceptions that Asio and Beast throw, declared as instantiated elsewhere in
// the build that compiles Asio's and Beast's own code apart from the files
// using it (the sanitized build: BOOST_ASIO_SEPARATE_COMPILATION).
// common/network_library.cpp instantiates them once there. Unoptimised,
// every file with a timer or a throwing Asio call otherwise emits its own
// copy of them. The build brings this header ahead of the files that use
// Asio through their precompiled header (CMakeLists.txt); elsewhere, and in
// the other builds, each file keeps its own copies, as usual.

#include <chrono>
#include <new>
#include <stdexcept>

#include <boost/asio/execution/bad_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#define QUORVEX_STEADY_TIME_TRAITS \
  boost::asio::detail::chrono_time_traits<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>>

#define QUORVEX_NETWORK_INSTANCES(declare)                                              \
  declare class boost::asio::basic_waitable_timer<std::chrono::steady_clock>;           \
  declare class boost::asio::detail::deadline_timer_service<QUORVEX_STEADY_TIME_TRAITS>; \
  declare class boost::asio::detail::timer_queue<QUORVEX_STEADY_TIME_TRAITS>;           \
  declare class boost::wrapexcept<std::bad_alloc>;                                      \
  declare class boost::wrapexcept<boost::asio::execution::bad_executor>;                \
  declare class boost::wrapexcept<boost::system::system_error>;                         \
  declare class boost::wrapexcept<std::invalid_argument>;                               \
  declare class boost::wrapexcept<std::length_error>;                                   \
  declare class boost::wrapexcept<std::out_of_range>;

#ifdef BOOST_ASIO_SEPARATE_COMPILATION
QUORVEX_NETWORK_INSTANCES(extern template)
#endif
