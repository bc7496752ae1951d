// The money reader on arbitrary text. Properties: nothing crashes; an amount
// it accepts comes out as an optional minus, digits and exactly two decimals,
// within the magnitude it allows, and reads back as itself; a refusal is one
// of its two sentences.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/csv_parser.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto amount = quorvex::core::normalize_money_fast(text);
  if (!amount.ok()) {
    const std::string& reason = amount.error().reason;
    FUZZ_CHECK(reason == quorvex::core::kAmountRequired || reason == quorvex::core::kAmountInvalid);
    return 0;
  }
  const std::string& out = amount.value();
  std::size_t at = out.starts_with('-') ? 1 : 0;
  const std::size_t point = out.find('.');
  FUZZ_CHECK(point != std::string::npos && point > at && out.size() == point + 3);
  for (std::size_t i = at; i < out.size(); ++i) {
    if (i != point) FUZZ_CHECK(out[i] >= '0' && out[i] <= '9');
  }
  // At most 1e9 in magnitude: ten digits before the point only for 1e9 itself.
  FUZZ_CHECK(point - at < 10 || (point - at == 10 && out.substr(at) == "1000000000.00"));
  auto again = quorvex::core::normalize_money_fast(out);
  FUZZ_CHECK(again.ok() && again.value() == out);
  return 0;
}
