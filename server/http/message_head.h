#pragma once
// Heads of HTTP/1 messages written straight into one buffer.
//
// Byte for byte what Beast's serializer writes for the same message (its
// status line and reason phrase, the fields in the order given, the framing
// fields under Beast's names, its chunks), but without building Beast's
// field list, an allocation per field, and walking its buffer views: the
// listener writes a head for every answer and the outgoing client one for
// every relayed request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_types.h"

namespace quorvex::server {

// Whether a field given by a handler or a peer may be written as it stands:
// a valid name and value, and none of the fields that frame the message
// (Content-Length, Transfer-Encoding, Connection), which the writer of the
// message sets itself.
bool is_relayable_field(std::string_view name, std::string_view value);

// "<method> <target> HTTP/<major>.<minor>\r\n".
void append_request_line(std::string& out, std::string_view method, std::string_view target, unsigned version);

// "<name>: <value>\r\n".
void append_field(std::string& out, std::string_view name, std::string_view value);

// Which framing field an answer's head gives first: whole answers have
// always given Connection first, streamed ones their length.
enum class Framing { connection_first, length_first };

// The head of an answer: status line, the relayable `headers`, the
// Connection field `keep_alive` calls for, and Content-Length when `length`
// is given (or, when `chunked`, "Transfer-Encoding: chunked" in its place),
// ending with the blank line.
std::string response_head(unsigned status, const HeaderList& headers, unsigned version, bool keep_alive,
                          std::optional<std::uint64_t> length, Framing order, bool chunked = false);

// What opens a chunk of `size` bytes: its size in hex and a line end.
std::string chunk_size_line(std::size_t size);

// What follows a chunk's data: its line end, and for the body's last chunk
// the zero-size chunk that ends the body (with no trailer fields).
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunkEnd = "\r\n0\r\n\r\n";
// Ends a chunked body whose data has all been written.
inline constexpr std::string_view kBodyEnd = "0\r\n\r\n";

}  // namespace quorvex::server
