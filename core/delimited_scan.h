#pragma once
// The one reading of delimited text, over UTF-8 bytes (parse_delimited_fast
// in core/csv_parser.h) or over the UTF-16 units of a script string (the
// addon, which hands the script offsets to slice instead of copies). The
// scanner reports where each field's characters lie; its caller decides
// what a field becomes.
//
// The rules (see parse_delimited_fast): a double quote opens a quoted
// section only as a field's first character; inside it a doubled quote
// stands for one and a single quote closes it, and what follows up to the
// field's end continues the same field as it stands. The delimiter ends a
// field, LF, CR LF or a lone CR end a row (the delimiter wins when it is one
// of them). A row whose characters are all White_Space is dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::core {

// Where one field lies, in code units of the text. A plain field is
// text[start, end). A quoted field (one that opens with a double quote at
// `start`) is its quoted section text[start + 1, quote_end), every doubled
// quote in it read as one quote (there are some only when `doubled_quotes`),
// followed by text[quote_end + 1, end) as it stands.
struct DelimitedSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool quoted = false;
  bool doubled_quotes = false;
  std::size_t quote_end = 0;
};

enum class DelimitedScan { complete, unclosed_quote };

// Whether the units hold a character that is not White_Space. Units that do
// not decode (a stray UTF-8 byte, a lone surrogate) count as such characters.
bool has_visible_character(const char* begin, const char* end);
bool has_visible_character(const char16_t* begin, const char16_t* end);

// Scans `text` from unit `from` (past a byte-order mark the caller dropped)
// with the delimiter `delimiter` (one whole character, one or more units).
// For every field in order it calls sink.field(span), and at the end of each
// row sink.end_row(keep), keep being false for a row of white space only,
// which must then be dropped. With `row_limit`, scanning stops at the first
// line end at which the kept rows number at least the limit. Returns
// unclosed_quote when the scanned text ends inside a quoted section; the
// sink has then seen only part of the text.
template <class Char, class Sink>
DelimitedScan scan_delimited(std::basic_string_view<Char> text, std::size_t from,
                             std::basic_string_view<Char> delimiter,
                             std::optional<std::uint32_t> row_limit, Sink& sink) {
  using Traits = std::char_traits<Char>;
  const Char* const base = text.data();
  const Char* const end = base + text.size();
  const Char* p = base + from;
  const Char first = delimiter.front();
  const std::size_t width = delimiter.size();
  const auto at_delimiter = [&](const Char* q) {
    return *q == first && static_cast<std::size_t>(end - q) >= width &&
           Traits::compare(q, delimiter.data(), width) == 0;
  };

  std::uint64_t kept = 0;
  bool visible = false;   // the row so far holds a visible character
  bool row_open = false;  // the row so far holds a field
  while (p != end) {
    // At the start of a field.
    DelimitedSpan span;
    span.start = static_cast<std::size_t>(p - base);
    bool has_content = false;
    if (*p == Char('"')) {
      span.quoted = true;
      const Char* q = p + 1;
      for (;;) {
        q = q == end ? nullptr : Traits::find(q, static_cast<std::size_t>(end - q), Char('"'));
        if (q == nullptr) return DelimitedScan::unclosed_quote;
        if (q + 1 != end && q[1] == Char('"')) {
          span.doubled_quotes = true;
          q += 2;
          continue;
        }
        break;
      }
      span.quote_end = static_cast<std::size_t>(q - base);
      if (q != p + 1) {
        has_content = true;
        if (!visible) visible = has_visible_character(p + 1, q);
      }
      p = q + 1;
    }
    // The field's ordinary characters: up to the delimiter or a line end.
    const Char* stop = p;
    while (stop != end && !(*stop == first && at_delimiter(stop)) && *stop != Char('\n') &&
           *stop != Char('\r')) {
      ++stop;
    }
    if (stop != p) {
      has_content = true;
      if (!visible) visible = has_visible_character(p, stop);
    }
    span.end = static_cast<std::size_t>(stop - base);
    p = stop;

    if (p == end) {
      // The text ends inside the row: a pending field or row is finished.
      if (has_content || row_open) {
        sink.field(span);
        sink.end_row(visible);
      }
      return DelimitedScan::complete;
    }
    sink.field(span);
    if (at_delimiter(p)) {
      p += width;
      row_open = true;
      if (p == end) {
        // A delimiter at the very end leaves an empty last field.
        sink.field(DelimitedSpan{span.end + width, span.end + width});
        sink.end_row(visible);
        return DelimitedScan::complete;
      }
      continue;
    }
    p += (*p == Char('\r') && p + 1 != end && p[1] == Char('\n')) ? 2 : 1;
    sink.end_row(visible);
    if (visible) ++kept;
    visible = false;
    row_open = false;
    if (row_limit && kept >= *row_limit) return DelimitedScan::complete;
  }
  return DelimitedScan::complete;
}

}  // namespace quorvex::core
