// The delimited-text parser and the delimiter detection on arbitrary bytes.
// The first byte picks the delimiter (one of the four the system detects,
// none, a longer text of which only the first character counts, a
// multi-byte character, or one to four bytes taken from the input) and the
// second a row limit; the rest is the file. Properties:
// - nothing crashes, leaks or overflows;
// - the detected delimiter is one of the four candidates;
// - a row limit is kept (no more rows than the limit, or one when it is 0),
//   and what a limit returns begins the rows of the whole file;
// - no row is left whose fields are all blank;
// - rows of a file in UTF-8 written back (every field quoted, quotes
//   doubled, rows ending in LF) read back as the same rows with the same
//   delimiter. Bytes that are not UTF-8 are judged as they stand in the file
//   (a field of "\xC2" quoted and "\xA0" after the quote is not blank,
//   though its bytes together spell a no-break space), so such a file may
//   not write back to itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/unicode.h"
#include "core/csv_parser.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using quorvex::core::DelimitedRows;

bool blank(std::string_view field) {
  return std::all_of(field.begin(), field.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string write_rows(const DelimitedRows& rows, std::string_view delimiter) {
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += delimiter;
      out += '"';
      for (char c : row[i]) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kDelimiters[] = {",", "\t", ";", "|", "::", "", "\xE2\x82\xAC"};
  const std::size_t choice = static_cast<unsigned char>(input[0]) % 8;
  std::string_view content = input.substr(2);
  std::string_view delimiter;
  if (choice < 7) {
    delimiter = kDelimiters[choice];
  } else {
    const std::size_t length = std::min<std::size_t>(1 + static_cast<unsigned char>(input[0]) / 8 % 4,
                                                     content.size());
    delimiter = content.substr(0, length);
    content.remove_prefix(length);
  }
  std::optional<std::uint32_t> row_limit;
  if (data[1] % 4 != 0) row_limit = data[1] % 17;

  auto rows = quorvex::core::parse_delimited_fast(content, delimiter, row_limit);
  auto all_rows = quorvex::core::parse_delimited_fast(content, delimiter, std::nullopt);
  if (rows.ok()) {
    for (const auto& row : rows.value()) {
      FUZZ_CHECK(!row.empty());
      FUZZ_CHECK(!std::all_of(row.begin(), row.end(), blank));
    }
  }
  if (rows.ok() && row_limit) {
    FUZZ_CHECK(rows.value().size() <= std::max<std::size_t>(*row_limit, 1));
    if (all_rows.ok()) {
      FUZZ_CHECK(rows.value().size() <= all_rows.value().size());
      FUZZ_CHECK(std::equal(rows.value().begin(), rows.value().end(), all_rows.value().begin()));
    }
  }
  if (!row_limit) FUZZ_CHECK(rows.ok() == all_rows.ok());

  // Written back with the delimiter the parser used (the first character of
  // the one given, or its first byte when that starts no character), unless
  // it is one the writer cannot put between quoted fields.
  const std::string_view used =
      delimiter.empty() ? std::string_view(",")
                        : delimiter.substr(0, std::max<std::size_t>(quorvex::utf8_sequence_length(delimiter, 0), 1));
  if (all_rows.ok() && quorvex::is_valid_utf8(content) && used[0] != '"' && used[0] != '\r' &&
      used[0] != '\n') {
    const std::string text = write_rows(all_rows.value(), used);
    auto again = quorvex::core::parse_delimited_fast(text, used, std::nullopt);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value() == all_rows.value());
  }

  const std::string detected = quorvex::core::detect_best_delimiter(content);
  FUZZ_CHECK(detected == "," || detected == "\t" || detected == ";" || detected == "|");
  return 0;
}
