#include "core/csv_parser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

#include "common/ascii.h"
#include "common/numbers.h"
#include "common/unicode.h"

namespace quorvex::core {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whether bytes [begin, end) hold a character that is not White_Space. Bytes
// that do not decode count as such characters.
bool has_visible_character(const char* begin, const char* end) {
  const std::string_view text(begin, static_cast<std::size_t>(end - begin));
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (!(byte == ' ' || (byte >= '\t' && byte <= '\r'))) return true;
      ++i;
      continue;
    }
    const CodePoint c = next_code_point(text, i);
    if (!is_white_space(c.value)) return true;
    i += c.length;
  }
  return false;
}

// The single pass over the text. Fields grow in one reused buffer and are
// copied out at their end, so a field costs one allocation at most.
class DelimitedParser {
 public:
  DelimitedParser(std::string_view content, std::string_view delimiter,
                  std::optional<std::uint32_t> row_limit)
      : text_(content), delimiter_(delimiter), row_limit_(row_limit) {
    stops_.fill(false);
    stops_['\r'] = stops_['\n'] = true;
    stops_[static_cast<unsigned char>(delimiter_.front())] = true;
  }

  CoreResult<DelimitedRows> run() {
    const char* p = text_.data();
    const char* const end = p + text_.size();
    bool in_quotes = false;
    while (p != end) {
      if (in_quotes) {
        const auto* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
        if (quote == nullptr) {
          p = end;  // the text ends inside the quoted section
          break;
        }
        append(p, quote);
        if (quote + 1 != end && quote[1] == '"') {
          append(quote, quote + 1);
          p = quote + 2;
        } else {
          in_quotes = false;
          p = quote + 1;
        }
        continue;
      }
      const char byte = *p;
      if (byte == '"' && field_.empty()) {
        in_quotes = true;
        ++p;
      } else if (starts_with_delimiter(p, end)) {
        end_field();
        p += delimiter_.size();
      } else if (byte == '\r' || byte == '\n') {
        p += (byte == '\r' && p + 1 != end && p[1] == '\n') ? 2 : 1;
        end_field();
        end_row();
        if (row_limit_ && rows_.size() >= *row_limit_) return std::move(rows_);
      } else {
        // An ordinary run: everything up to the next byte that may be a
        // delimiter or a line end. Quotes inside it are ordinary, since the
        // field is no longer empty once its first byte is in.
        const char* run_end = p + 1;
        while (run_end != end && !stops_[static_cast<unsigned char>(*run_end)]) ++run_end;
        append(p, run_end);
        p = run_end;
      }
    }
    if (in_quotes) return generic_failure(std::string(kUnclosedQuotedField));
    if (!field_.empty() || !row_.empty()) {
      end_field();
      end_row();
    }
    return std::move(rows_);
  }

 private:
  bool starts_with_delimiter(const char* p, const char* end) const {
    return *p == delimiter_.front() && static_cast<std::size_t>(end - p) >= delimiter_.size() &&
           std::memcmp(p, delimiter_.data(), delimiter_.size()) == 0;
  }

  void append(const char* begin, const char* end) {
    if (begin == end) return;
    if (!row_visible_) row_visible_ = has_visible_character(begin, end);
    field_.append(begin, end);
  }

  void end_field() {
    row_.emplace_back(field_);
    field_.clear();
  }

  void end_row() {
    const std::size_t width = row_.size();
    if (row_visible_) rows_.push_back(std::move(row_));
    row_ = DelimitedRow();
    row_.reserve(width);
    row_visible_ = false;
  }

  std::string_view text_;
  std::string_view delimiter_;  // one whole character
  std::optional<std::uint32_t> row_limit_;
  std::array<bool, 256> stops_{};
  std::string field_;
  DelimitedRow row_;
  bool row_visible_ = false;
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

CoreResult<DelimitedRows> parse_delimited_fast(std::string_view content, std::string_view delimiter,
                                               std::optional<std::uint32_t> row_limit) {
  if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
  if (delimiter.empty()) {
    delimiter = ",";
  } else {
    // A stray byte that starts no character stands for itself.
    delimiter = delimiter.substr(0, std::max<std::size_t>(utf8_sequence_length(delimiter, 0), 1));
  }
  return DelimitedParser(content, delimiter, row_limit).run();
}

std::string detect_best_delimiter(std::string_view content) {
  constexpr std::array<std::string_view, 4> kCandidates = {",", "\t", ";", "|"};
  constexpr std::uint32_t kRowsParsed = 20;
  constexpr std::size_t kRowsCounted = 12;

  std::string_view best = kCandidates.front();
  std::size_t best_score = 0;
  for (const std::string_view candidate : kCandidates) {
    const auto rows = parse_delimited_fast(content, candidate, kRowsParsed);
    if (!rows.ok() || rows.value().empty()) continue;
    std::vector<std::size_t> counts;
    for (const auto& row : rows.value()) {
      if (counts.size() == kRowsCounted) break;
      counts.push_back(row.size());
    }
    std::sort(counts.begin(), counts.end());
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
  if (last_comma != std::string::npos && last_point != std::string::npos) {
    if (last_point < last_comma) {
      remove_all(s, '.');
      std::replace(s.begin(), s.end(), ',', '.');
    } else {
      remove_all(s, ',');
    }
  } else if (last_comma != std::string::npos) {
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
  if (!value || !(std::abs(*value) <= kLargestAmount)) return generic_failure(std::string(kAmountInvalid));
  return fixed_decimal_text(*value, 2);
}

}  // namespace quorvex::core
