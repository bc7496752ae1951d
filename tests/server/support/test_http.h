#pragma once
// Blocking helpers for server tests: run a coroutine to its end, and make
// one HTTP call to a loopback port with the server's own outgoing client.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http/http_client.h"

namespace quorvex::testing {

// An io_context served by background threads for the life of the value.
struct IoThreads {
  explicit IoThreads(int count = 2) {
    for (int i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
  }
  // Runs `task` on a strand of the context (as the server runs each
  // connection) and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), boost::asio::use_future).get();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
};

struct HttpReply {
  // Set when no answer head came.
  std::optional<server::OutgoingFailure> failure;
  unsigned status = 0;
  server::HeaderList headers;
  // The body pieces as they were read, and whether the body broke off.
  std::vector<std::string> pieces;
  bool body_failed = false;

  std::string body() const {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
  }
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
      if (server::header_name_equals(key, name)) values.push_back(value);
    }
    return values;
  }
};

inline boost::asio::awaitable<HttpReply> http_exchange(std::shared_ptr<server::HttpClient> client,
                                                       server::OutgoingRequest request) {
  HttpReply reply;
  auto result = co_await server::send_request(std::move(client), std::move(request));
  if (auto* failure = std::get_if<server::OutgoingFailure>(&result)) {
    reply.failure = *failure;
    co_return reply;
  }
  auto& response = std::get<server::OutgoingResponse>(result);
  reply.status = response.status;
  reply.headers = response.headers;
  for (;;) {
    auto piece = co_await server::read_body_piece(response.body);
    if (!piece) {
      reply.body_failed = true;
      break;
    }
    if (!piece.value()) break;
    reply.pieces.push_back(std::move(*piece.value()));
  }
  co_return reply;
}

// One call on a client of its own (no pooling between calls).
inline HttpReply http_call(std::uint16_t port, std::string method, std::string target,
                           server::HeaderList headers = {}, std::string body = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  server::HttpClientSettings settings;
  settings.total_timeout = limit;
  settings.max_idle_per_host = 0;
  server::OutgoingRequest request;
  request.method = std::move(method);
  request.port = port;
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.body = std::make_shared<const std::string>(std::move(body));
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, http_exchange(server::make_http_client(settings), std::move(request)),
                                      boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace quorvex::testing
