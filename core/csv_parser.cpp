/*
 * Implements the delimited-text functions of core/csv_parser.h over UTF-8 bytes.
 * parse_delimited_fast hands the text to scan_delimited and turns each reported span into a string
 * through RowsSink. detect_best_delimiter runs that parse once per candidate on the first rows and
 * scores their field counts. normalize_money_fast filters an amount down to its numeric
 * characters, settles which mark is decimal and formats the result. has_visible_character is the
 * scanner's test for rows of white space, in both code-unit widths.
 */
#include "core/csv_parser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

#include "common/ascii.h"
#include "common/numbers.h"
#include "common/unicode.h"
#include "core/delimited_scan.h"

namespace quorvex::core {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Space, TAB, LF, VT, FF and CR (9 through 13): the test for bytes below 0x80, which need no
// decoding.
bool is_ascii_white_space(unsigned c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Collects the scanned fields as strings, one row at a time.
class RowsSink {
 public:
  explicit RowsSink(std::string_view text) : text_(text) {}

  // A quoted field is rebuilt from its section plus the text after the closing quote: for "a""b"x
  // the section is a""b, the rest x, and the value a"bx.
  void field(const DelimitedSpan& span) {
    if (!span.quoted) {
      row_.emplace_back(text_.substr(span.start, span.end - span.start));
      return;
    }
    const std::string_view section = text_.substr(span.start + 1, span.quote_end - span.start - 1);
    const std::string_view rest = text_.substr(span.quote_end + 1, span.end - span.quote_end - 1);
    std::string value;
    value.reserve(section.size() + rest.size());
    if (span.doubled_quotes) {
      for (std::size_t i = 0; i < section.size(); ++i) {
        value.push_back(section[i]);
        if (section[i] == '"') ++i;  // the second quote of a pair
      }
    } else {
      value.append(section);
    }
    value.append(rest);
    row_.push_back(std::move(value));
  }

  // The row just ended gives the reservation for the next one, so rows of equal width do not
  // regrow.
  void end_row(bool keep) {
    const std::size_t width = row_.size();
    if (keep) rows_.push_back(std::move(row_));
    row_ = DelimitedRow();
    row_.reserve(width);
  }

  DelimitedRows take() { return std::move(rows_); }

 private:
  std::string_view text_;
  DelimitedRow row_;
  DelimitedRows rows_;
};

// The characters of an amount that take part in reading it.
bool is_amount_character(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == ',' || c == '.';
}

void remove_all(std::string& s, char c) { s.erase(std::remove(s.begin(), s.end(), c), s.end()); }

// An optional sign, then digits with at most one point and at least one digit.
bool is_plain_decimal(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  std::size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (is_ascii_digit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits > 0;
}

}  // namespace

bool has_visible_character(const char* begin, const char* end) {
  const std::string_view text(begin, static_cast<std::size_t>(end - begin));
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (!is_ascii_white_space(byte)) return true;
      ++i;
      continue;
    }
    const CodePoint c = next_code_point(text, i);
    if (!is_white_space(c.value)) return true;
    i += c.length;
  }
  return false;
}

bool has_visible_character(const char16_t* begin, const char16_t* end) {
  for (const char16_t* p = begin; p != end; ++p) {
    const char16_t unit = *p;
    if (unit < 0x80) {
      if (!is_ascii_white_space(unit)) return true;
      continue;
    }
    char32_t c = unit;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A low surrogate first, or a high one at the end or before a non-low unit, is lone.
      const bool pair = unit <= 0xDBFF && p + 1 != end && p[1] >= 0xDC00 && p[1] <= 0xDFFF;
      if (!pair) return true;  // a lone surrogate
      c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    }
    if (!is_white_space(c)) return true;
  }
  return false;
}

CoreResult<DelimitedRows> parse_delimited_fast(std::string_view content, std::string_view delimiter,
                                               std::optional<std::uint32_t> row_limit) {
  // The BOM goes before RowsSink sees the view, so the scanner's offsets and the sink's substr
  // calls refer to the same text.
  if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
  // Only the first character is used, so "\t;" scans with TAB alone.
  if (delimiter.empty()) {
    delimiter = ",";
  } else {
    // A stray byte that starts no character stands for itself.
    delimiter = delimiter.substr(0, std::max<std::size_t>(utf8_sequence_length(delimiter, 0), 1));
  }
  RowsSink sink(content);
  // On an unclosed quote the sink's partial rows are discarded.
  if (scan_delimited(content, 0, delimiter, row_limit, sink) == DelimitedScan::unclosed_quote) {
    return generic_failure(std::string(kUnclosedQuotedField));
  }
  return sink.take();
}

std::string detect_best_delimiter(std::string_view content) {
  constexpr std::array<std::string_view, 4> kCandidates = {",", "\t", ";", "|"};
  constexpr std::uint32_t kRowsParsed = 20;
  constexpr std::size_t kRowsCounted = 12;

  std::string_view best = kCandidates.front();
  std::size_t best_score = 0;
  for (const std::string_view candidate : kCandidates) {
    // The scan stops at the line end where 20 rows are kept; only the first 12 are counted.
    const auto rows = parse_delimited_fast(content, candidate, kRowsParsed);
    if (!rows.ok() || rows.value().empty()) continue;
    std::vector<std::size_t> counts;
    for (const auto& row : rows.value()) {
      if (counts.size() == kRowsCounted) break;
      counts.push_back(row.size());
    }
    std::sort(counts.begin(), counts.end());
    // The median count (the upper one for an even count) is the typical width. For counts 1,3,3,3,
    // typical is counts[2]=3, agreement is 3 and the score is 9. Only a strictly greater score
    // wins, so earlier candidates keep ties.
    const std::size_t typical = counts[counts.size() / 2];
    const auto agreement = static_cast<std::size_t>(std::count(counts.begin(), counts.end(), typical));
    const std::size_t score = typical >= 2 ? typical * agreement : 0;
    if (score > best_score) {
      best = candidate;
      best_score = score;
    }
  }
  return std::string(best);
}

CoreResult<std::string> normalize_money_fast(std::string_view amount) {
  // Trimming white space first would change nothing: only these characters stay.
  std::string s;
  std::copy_if(amount.begin(), amount.end(), std::back_inserter(s), is_amount_character);
  if (s.empty()) return generic_failure(std::string(kAmountRequired));

  const std::size_t last_comma = s.rfind(',');
  const std::size_t last_point = s.rfind('.');
  // The later mark is decimal: "1.234,56" drops points, then turns the comma into a point, giving
  // "1234.56"; "1,234.56" just drops commas.
  if (last_comma != std::string::npos && last_point != std::string::npos) {
    if (last_point < last_comma) {
      remove_all(s, '.');
      std::replace(s.begin(), s.end(), ',', '.');
    } else {
      remove_all(s, ',');
    }
  } else if (last_comma != std::string::npos) {
    // Only the last comma's tail is checked: "12,5" becomes "12.5", "1,234" becomes "1234", and
    // "1,234,56" becomes "1.234.56", which fails is_plain_decimal.
    const std::string_view after = std::string_view(s).substr(last_comma + 1);
    const bool decimal_comma =
        (after.size() == 1 || after.size() == 2) && std::all_of(after.begin(), after.end(), is_ascii_digit);
    if (decimal_comma) {
      std::replace(s.begin(), s.end(), ',', '.');
    } else {
      remove_all(s, ',');
    }
  }

  constexpr double kLargestAmount = 1e9;
  if (!is_plain_decimal(s)) return generic_failure(std::string(kAmountInvalid));
  const std::optional<double> value = parse_f64(s);
  // The negated comparison also rejects NaN; exactly 1e9 passes.
  if (!value || !(std::abs(*value) <= kLargestAmount)) return generic_failure(std::string(kAmountInvalid));
  return fixed_decimal_text(*value, 2);
}

}  // namespace quorvex::core
