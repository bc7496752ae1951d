#pragma once
// Response compression: gzip and Brotli, chosen from the request's
// Accept-Encoding, applied to every answer that passes the pipeline,
// whole or streamed.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/blocking.h"
#include "server/http/http_types.h"

namespace quorvex::server {

enum class ContentCoding { gzip, brotli };

// The encoding to use for an Accept-Encoding value by its quality values
// (q=0 refuses). Only gzip (also "x-gzip") and "br" are offered; Brotli wins
// a tie with gzip; an "identity" rated higher than both, or no acceptable
// encoding, gives nullopt.
std::optional<ContentCoding> choose_encoding(std::string_view accept_encoding);

// The request's Accept-Encoding as one list: the values of every
// Accept-Encoding field joined with ",", leaving out values that are not
// visible ASCII (tab allowed); nullopt when no field is left.
std::optional<std::string> accept_encoding_of(const HeaderList& request_headers);

// True when `response` may be compressed: a status whose answers carry a
// body (not 1xx, 204 or 304); no Content-Encoding or
// Content-Range yet; a Content-Type that is not application/grpc (grpc-web
// is fine), not image/* (image/svg+xml is fine) and not text/event-stream;
// and a size that is unknown or at least 32 bytes (a whole body's exact
// size, else a valid Content-Length).
bool is_compressible(const Response& response);

// Compresses `response` for a request whose Accept-Encoding was
// `accept_encoding` (nullopt when absent). A compressed answer gets
// Content-Encoding, loses Content-Length and Accept-Ranges, and gets
// "Vary: accept-encoding" unless a Vary already names it. A streamed body is
// compressed piece by piece and flushed after each, so server-sent pieces
// reach the client as they come. Anything else is returned unchanged.
Response compress_response(std::optional<std::string_view> accept_encoding, Response response);

// As above, but a whole body of 16 KiB or more, and each streamed piece of
// that size, is compressed on one of `threads`, never on the caller's
// (network) thread; smaller ones are compressed in place. `threads` must
// outlive the response's stream.
boost::asio::awaitable<Response> compress_response(std::optional<std::string> accept_encoding, Response response,
                                                   BlockingPool& threads);

// The whole of `data` encoded with `coding` (used by compress_response;
// exposed for tests).
std::string encode_whole(ContentCoding coding, std::string_view data);

}  // namespace quorvex::server
