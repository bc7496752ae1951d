#pragma once
// Sales-rank (best-seller rank, lower is better) momentum of one product: from
// its rank observations, window medians, slopes of the log rank, acceleration
// and volatility, then flags, a classification label, a 0-100 score and
// human-readable reasons.
//
// Everything here is a pure function of its arguments and may run on any
// thread. The batch functions spread their products over the process-wide
// parallel pool and return when all are done.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvex {
class JsonWriter;
}

namespace quorvex::core {

// One rank observation. `date` is a calendar date with an optional time of
// day ("2024-03-05", "2024-03-05T10:30:00.5Z"), read by parse_date_ms.
struct BsrSnapshot {
  std::string date;
  double rank = 0.0;
};

// An observation whose date text is held by the caller, read as BsrSnapshot.
// Lists of many products keep their dates this way, in one buffer, rather
// than one allocation a date.
struct BsrSnapshotView {
  std::string_view date;
  double rank = 0.0;
};

// The momentum assessment of one product. Members are in the order of the
// JSON text; figures are rounded as noted, flags, label, score and reasons
// were decided on the unrounded statistics.
struct BsrMomentumResult {
  std::uint64_t snapshotCount = 0;                  // usable observations
  std::optional<double> medianBsr7;                 // unrounded window medians
  std::optional<double> medianBsr30;
  std::optional<double> medianBsr90;
  std::optional<double> bestBsr;                    // smallest rank, unrounded
  std::optional<double> worstBsr;                   // largest rank, unrounded
  std::optional<double> percentageImprovement;      // 2 decimals
  double slope = 0.0;                               // 6 decimals
  double volatility = 0.0;                          // 4 decimals
  std::optional<double> acceleration;               // 6 decimals
  std::int64_t momentumScore = 0;                   // 0 to 100
  std::string classification;                       // one of the labels below
  bool suddenImprovement = false;
  bool persistentImprovement = false;
  bool abruptDeterioration = false;
  bool seasonalResurgence = false;
  bool unusualVolatility = false;
  std::vector<std::string> reasons;

  friend bool operator==(const BsrMomentumResult&, const BsrMomentumResult&) = default;
};

// The classification labels, exactly as reported.
inline constexpr std::string_view kInsufficientData = "Insufficient Data";
inline constexpr std::string_view kSeasonalResurgence = "Seasonal Resurgence";
inline constexpr std::string_view kOneOffActivity = "One-Off Activity";
inline constexpr std::string_view kExploding = "Exploding";
inline constexpr std::string_view kDeclining = "Declining";
inline constexpr std::string_view kAccelerating = "Accelerating";
inline constexpr std::string_view kStableWinner = "Stable Winner";
inline constexpr std::string_view kStable = "Stable";

// Analyses one product's observations as of `now` (milliseconds since the
// Unix epoch). Observations with a rank that is not a positive finite number,
// an unreadable date or a time after `now` are left out; the rest are taken in
// ascending byte order of their date texts (stable). `snapshots` is not
// changed or reordered. Never fails.
BsrMomentumResult analyze_bsr_momentum_internal(std::span<const BsrSnapshot> snapshots, double now);
BsrMomentumResult analyze_bsr_momentum_internal(std::span<const BsrSnapshotView> snapshots, double now);

// One product of a batch: its key (any text) and its observations.
using BsrProduct = std::pair<std::string, std::vector<BsrSnapshot>>;

// Analyses every product with the same `now` on the parallel pool; the result
// at index i belongs to products[i]. Fails only when the work itself cannot
// be done (memory exhausted), never because of the data.
CoreResult<std::vector<BsrMomentumResult>> analyze_bsr_momentum_batch(std::span<const BsrProduct> products,
                                                                      double now);

// Reads `snapshots_json`, a JSON array of snapshots (objects with `date` and
// `rank`, or [date, rank] arrays), analyses it and returns the result as
// compact JSON text. Fails with "Invalid snapshots JSON: " and the JSON
// reader's description (ending " at line L column C").
CoreResult<std::string> analyze_bsr_momentum_json(std::string_view snapshots_json, double now);

// Reads `products_json`, a JSON object mapping product keys to snapshot
// arrays (a key given twice keeps its last array), analyses every product in
// parallel and returns a JSON object mapping each key to its result, keys in
// byte order. Any fault anywhere fails the whole call with "Invalid products
// batch JSON: " and the JSON reader's description.
CoreResult<std::string> analyze_bsr_momentum_batch_json(std::string_view products_json, double now);

// The order of the members of a result's JSON object.
enum class MemberOrder {
  declared,  // as in BsrMomentumResult, then the added members as given
  by_name,   // every member, the result's and the added ones, in byte order of its name
};

// A member a caller adds to a result's object: its name and the writer of its
// value (called once, with the object's writer).
struct AddedMember {
  std::string_view name;
  std::function<void(JsonWriter&)> write_value;
};

// Writes `result` as one compact JSON object into `out`: its 18 members, a
// non-finite or absent figure as null, and the `added` members, in `order`.
// For MemberOrder::by_name `added` must be in byte order of its names and
// share none with the result. This is the one writer of a result: the core's
// own answers use the declared order, the server's list entries the names'.
void write_bsr_momentum_result(JsonWriter& out, const BsrMomentumResult& result, MemberOrder order,
                               std::span<const AddedMember> added = {});

// --- The building blocks, exposed for the server and for tests. ---

// Reads a date as milliseconds since the epoch, taken as UTC: after trimming
// white space, year from bytes 0-3, month 5-6 and day 8-9 (the separators are
// not examined); when byte 10 is "T" and the text is at least 19 bytes long,
// hour 11-12, minute 14-15 and second 17-18; when byte 19 is "." the digits
// from byte 20 give the milliseconds. A zone or offset is ignored and no field
// is range-checked (month 13 is January of the next year). nullopt when a
// field does not read.
std::optional<double> parse_date_ms(std::string_view text);

// Least-squares slope of y over x; 0 with fewer than two points or when every
// x is the same.
double regression(std::span<const std::pair<double, double>> points);

// The middle value (the mean of the two middle values for an even count);
// nullopt for an empty list.
std::optional<double> median(std::span<const double> values);

// The value rounded half away from zero to an integer (saturating), written
// with "," between groups of three digits: 1234567.5 gives "1,234,568".
std::string format_number_locale(double value);

}  // namespace quorvex::core
