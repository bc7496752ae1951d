#pragma once
// Delimited text (CSV, TSV and the like): splitting a whole file into rows of
// fields, choosing the delimiter of a file that does not say, and reading an
// amount of money as printed in such files.
//
// All three are pure functions of their arguments and may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvex::core {

// One row of fields, in file order; rows may have different field counts.
using DelimitedRow = std::vector<std::string>;
using DelimitedRows = std::vector<DelimitedRow>;

// The reason of parse_delimited_fast's one failure.
inline constexpr std::string_view kUnclosedQuotedField = "The file contains an unclosed quoted field.";

// Splits `content` into rows of fields.
//
// A leading UTF-8 byte order mark is dropped. The delimiter is the first
// character of `delimiter` (a comma when it is empty; further characters are
// ignored). A double quote opens a quoted section only at the start of a field
// (elsewhere it is an ordinary character); inside one, a doubled quote stands
// for one quote, a single quote closes the section and text after it continues
// the same field, and delimiters and line ends are kept. Rows end at LF, CR LF
// or a lone CR. A row whose fields are all empty or white space is dropped.
// With `row_limit`, parsing stops at the first line end at which the result
// holds at least that many rows (a row after the last line end is still
// added). Fields are returned exactly as collected, without trimming.
//
// Fails with status "GenericFailure" and reason kUnclosedQuotedField when the
// examined text ends inside a quoted section; no rows are returned then.
// Bytes that are not UTF-8 are carried through unchanged.
CoreResult<DelimitedRows> parse_delimited_fast(std::string_view content, std::string_view delimiter,
                                               std::optional<std::uint32_t> row_limit);

// Chooses the delimiter of `content` among comma, TAB, semicolon and vertical
// bar (in that order of preference on a tie) from the field counts of the
// first 12 rows of each candidate's parse; returns "," when no candidate finds
// at least two columns that most rows agree on. Never fails.
std::string detect_best_delimiter(std::string_view content);

// The reasons of normalize_money_fast's failures.
inline constexpr std::string_view kAmountRequired = "Amount is required.";
inline constexpr std::string_view kAmountInvalid = "Amount is not a valid finite number.";

// Reads an amount of money as printed ("$1,234.56", "1.234,56 €", "12,5") and
// returns it with exactly two decimals, rounded half to even from the exact
// binary value ("1234.56", "12.50", "-0.00").
//
// Only the digits, "+", "-", "," and "." of the trimmed text are kept: every
// other character, an exponent letter included, is removed ("1e5" reads 15).
// When both separators occur the later one is the decimal mark; a lone comma
// followed by one or two digits is a decimal comma, otherwise commas group
// thousands. Fails with kAmountRequired when nothing is kept, and with
// kAmountInvalid when the rest is not a plain decimal number or its magnitude
// exceeds 1e9.
CoreResult<std::string> normalize_money_fast(std::string_view amount);

}  // namespace quorvex::core
