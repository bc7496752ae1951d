// The delimited-text parser and the delimiter detection on arbitrary bytes.
// The first byte picks the delimiter (one of the four the system detects, or
// a two-byte one) and the second a row limit. Properties: nothing crashes;
// the detected delimiter is one of the four; a row limit is respected up to
// the row that completes it and the row after the last line end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/csv_parser.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::string_view kDelimiters[] = {",", "\t", ";", "|", "::", ""};
  const std::string_view delimiter = kDelimiters[data[0] % 6];
  std::optional<std::uint32_t> row_limit;
  if (data[1] % 4 != 0) row_limit = data[1] % 17;
  const std::string_view content(reinterpret_cast<const char*>(data + 2), size - 2);

  auto rows = quorvex::core::parse_delimited_fast(content, delimiter, row_limit);
  if (rows.ok() && row_limit && !delimiter.empty()) {
    FUZZ_CHECK(rows.value().size() <= static_cast<std::size_t>(*row_limit) + 1 ||
               rows.value().size() <= 1);
  }
  const std::string detected = quorvex::core::detect_best_delimiter(content);
  FUZZ_CHECK(detected == "," || detected == "\t" || detected == ";" || detected == "|");
  return 0;
}
