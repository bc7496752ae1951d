#include "core/bsr_momentum.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <execution>
#include <map>

#include "common/ascii.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/numbers.h"
#include "common/time_util.h"
#include "common/unicode.h"

namespace quorvex::core {

// The JSON form of a snapshot: {"date": "...", "rank": 12} or ["...", 12].
// Kept out of the header so that its users need not include the reader.
constexpr auto describe_json(JsonTag<BsrSnapshot>) {
  return json_record("BsrSnapshot", json_field("date", &BsrSnapshot::date),
                     json_field("rank", &BsrSnapshot::rank));
}

namespace {

constexpr double kMsPerDay = 86'400'000.0;
constexpr std::int64_t kMsPerDayInt = 86'400'000;


// A date text as read: its instant and the calendar fields it was read from.
struct DateFields {
  std::int64_t time_ms = 0;
  std::int32_t year = 0;
  std::uint32_t month = 0;
};

std::optional<DateFields> read_date(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  if (s.size() < 10) return std::nullopt;
  // Four bytes hold at most a sign and three digits or four digits, so the
  // fields cannot overflow.
  const auto [year, month, day] = read_fixed_width_day(s);
  if (!year || !month || !day) return std::nullopt;

  std::int64_t hour = 0, minute = 0, second = 0, millis = 0;
  if (s.size() >= 19 && s[10] == 'T') {
    const auto h = parse_u32(s.substr(11, 2));
    const auto m = parse_u32(s.substr(14, 2));
    const auto sec = parse_u32(s.substr(17, 2));
    if (!h || !m || !sec) return std::nullopt;
    hour = *h;
    minute = *m;
    second = *sec;
    if (s.size() > 20 && s[19] == '.') {
      std::string fraction;
      for (std::size_t i = 20; i < s.size() && is_ascii_digit(s[i]) && fraction.size() < 3; ++i) fraction += s[i];
      fraction.resize(3, '0');
      millis = *parse_u32(fraction);
    }
  }
  const auto year32 = static_cast<std::int32_t>(*year);
  const std::int64_t days = days_from_civil(year32, *month, *day);
  const std::int64_t ms = days * kMsPerDayInt + hour * 3'600'000 + minute * 60'000 + millis + second * 1'000;
  return DateFields{ms, year32, *month};
}

// ---- statistics -----------------------------------------------------------

struct Observation {
  std::string_view date;  // the text as received, the sort key
  DateFields fields;
  double rank;
  double log_rank;
};

struct Statistics {
  std::vector<Observation> series;
  std::vector<double> ranks7, ranks30, ranks90;
  std::optional<double> median7, median30, median90;
  std::optional<double> best, worst, percentage_improvement;
  double first = 0.0, last = 0.0;
  double slope = 0.0, slope30 = 0.0, previous_slope = 0.0;
  std::optional<double> acceleration;
  double volatility = 0.0;
};

struct Means {
  double x = 0.0;
  double y = 0.0;
};

Means means_of(std::span<const std::pair<double, double>> points) {
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (const auto& [x, y] : points) {
    sum_x += x;
    sum_y += y;
  }
  const auto count = static_cast<double>(points.size());
  return {sum_x / count, sum_y / count};
}

Statistics compute_statistics(std::span<const BsrSnapshotView> snapshots, double now) {
  Statistics stats;
  stats.series.reserve(snapshots.size());
  for (const BsrSnapshotView& snapshot : snapshots) {
    if (!(snapshot.rank > 0.0) || !std::isfinite(snapshot.rank)) continue;
    const auto date = read_date(snapshot.date);
    if (!date || !(static_cast<double>(date->time_ms) <= now)) continue;
    stats.series.push_back({snapshot.date, *date, snapshot.rank, std::log(snapshot.rank)});
  }
  std::stable_sort(stats.series.begin(), stats.series.end(),
                   [](const Observation& a, const Observation& b) { return a.date < b.date; });

  const double start7 = now - 604'800'000.0;
  const double start30 = now - 2'592'000'000.0;
  const double start90 = now - 7'776'000'000.0;
  const double today = now / kMsPerDay;
  std::vector<std::pair<double, double>> points, recent, previous;
  points.reserve(stats.series.size());
  for (const Observation& o : stats.series) {
    const auto time = static_cast<double>(o.fields.time_ms);
    if (time >= start7) stats.ranks7.push_back(o.rank);
    if (time >= start30) stats.ranks30.push_back(o.rank);
    if (time >= start90) stats.ranks90.push_back(o.rank);
    const double x = time / kMsPerDay;
    const double y = o.log_rank;
    points.emplace_back(x, y);
    if (x >= today - 30.0) {
      recent.emplace_back(x, y);
    } else if (x >= today - 60.0) {
      previous.emplace_back(x, y);
    }
  }
  stats.median7 = median(stats.ranks7);
  stats.median30 = median(stats.ranks30);
  stats.median90 = median(stats.ranks90);

  if (!stats.series.empty()) {
    const auto [lowest, highest] = std::minmax_element(
        stats.series.begin(), stats.series.end(),
        [](const Observation& a, const Observation& b) { return a.rank < b.rank; });
    stats.best = lowest->rank;
    stats.worst = highest->rank;
    stats.first = stats.series.front().rank;
    stats.last = stats.series.back().rank;
    stats.percentage_improvement = (stats.first - stats.last) / stats.first * 100.0;
  }

  stats.slope = regression(points);
  stats.slope30 = regression(recent);
  stats.previous_slope = regression(previous);
  if (recent.size() >= 2 && previous.size() >= 2) stats.acceleration = stats.previous_slope - stats.slope30;

  if (!points.empty()) {
    const Means mean = means_of(points);
    double sum_squares = 0.0;
    for (const auto& [x, y] : points) {
      const double residual = y - (mean.y + (x - mean.x) * stats.slope);
      sum_squares += residual * residual;
    }
    stats.volatility = std::sqrt(sum_squares / static_cast<double>(points.size()));
  }
  return stats;
}

// ---- classification -------------------------------------------------------

// Whether some calendar month is markedly better (lower log rank) than the
// rest of its year in at least two different years.
bool recurs_in_calendar_months(const std::vector<Observation>& series) {
  struct Entry {
    std::int32_t year;
    std::uint32_t month;
    double log_rank;
  };
  std::vector<Entry> entries;
  entries.reserve(series.size());
  for (const Observation& o : series) {
    if (o.fields.month >= 1 && o.fields.month <= 12) entries.push_back({o.fields.year, o.fields.month, o.log_rank});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.year != b.year ? a.year < b.year : a.month < b.month;
  });

  std::array<int, 13> low_years{};  // by month: years in which it was a low month
  std::vector<double> year_values, month_values;
  for (auto year_begin = entries.begin(); year_begin != entries.end();) {
    const auto year_end = std::find_if(year_begin, entries.end(),
                                       [&](const Entry& e) { return e.year != year_begin->year; });
    year_values.clear();
    for (auto it = year_begin; it != year_end; ++it) year_values.push_back(it->log_rank);
    const double year_median = *median(year_values);
    for (auto month_begin = year_begin; month_begin != year_end;) {
      const auto month_end = std::find_if(month_begin, year_end,
                                          [&](const Entry& e) { return e.month != month_begin->month; });
      if (month_end - month_begin >= 2) {
        month_values.clear();
        for (auto it = month_begin; it != month_end; ++it) month_values.push_back(it->log_rank);
        if (*median(month_values) < year_median - 0.15) ++low_years[month_begin->month];
      }
      month_begin = month_end;
    }
    year_begin = year_end;
  }
  return std::any_of(low_years.begin(), low_years.end(), [](int years) { return years >= 2; });
}

struct Flags {
  bool sudden = false;
  bool abrupt = false;
  bool persistent = false;
  bool seasonal = false;
  bool volatile_ranks = false;
};

Flags decide_flags(const Statistics& s) {
  const std::size_t len7 = s.ranks7.size();
  const std::size_t len30 = s.ranks30.size();
  const std::size_t len90 = s.ranks90.size();
  Flags flags;
  if (len7 >= 2 && len30 >= 4) {
    const double m7 = *s.median7;
    const double m30 = *s.median30;
    flags.sudden = m30 > 0.0 && m7 < 0.65 * m30;
    flags.abrupt = m7 > 1.5 * m30;
  }
  flags.persistent = len30 >= 4 && s.slope30 < -0.01 && len90 >= 8 && s.slope < -0.002;
  flags.seasonal = s.slope30 < -0.005 && recurs_in_calendar_months(s.series);
  flags.volatile_ranks = s.volatility > 1.1;
  return flags;
}

std::string_view classify(const Statistics& s, const Flags& flags) {
  const std::size_t n = s.series.size();
  if (n < 3) return kInsufficientData;
  const double best = *s.best;
  const bool spike = s.last / best > 2.5 && best < 0.4 * std::min(s.first, s.last);
  if (s.ranks90.size() < 2) return kInsufficientData;
  if (flags.seasonal) return kSeasonalResurgence;
  if (spike && !flags.persistent) return kOneOffActivity;
  if (flags.persistent && flags.sudden) return kExploding;
  if (flags.abrupt ||
      (s.percentage_improvement && s.slope > 0.01 && *s.percentage_improvement < -20.0)) {
    return kDeclining;
  }
  if (s.acceleration && *s.acceleration > 0.005 && s.slope30 < 0.0) return kAccelerating;
  if (s.last <= 50'000.0 && std::abs(s.slope) < 0.005) return kStableWinner;
  return kStable;
}

std::int64_t momentum_score(const Statistics& s, const Flags& flags) {
  if (s.series.size() <= 1) return 0;
  const double base = s.percentage_improvement ? 50.0 + 0.45 * *s.percentage_improvement : 50.0;
  double total = base + s.slope * -800.0;
  if (flags.persistent) total += 12.0;
  if (flags.sudden) total += 12.0;
  total += std::max(s.volatility - 0.5, 0.0) * -10.0;
  if (flags.abrupt) total -= 25.0;
  return std::clamp<std::int64_t>(saturating_to_i64(std::round(total)), 0, 100);
}

std::string median_text(const std::optional<double>& value) {
  return value ? format_number_locale(*value) : std::string("unavailable");
}

std::vector<std::string> reasons_for(const Statistics& s, const Flags& flags) {
  std::vector<std::string> reasons;
  if (s.ranks7.empty()) {
    reasons.emplace_back("Fewer than two recent observations for a 7-day median.");
  } else {
    reasons.push_back("7-day median BSR " + median_text(s.median7) + ".");
  }
  if (s.ranks30.empty()) {
    reasons.emplace_back("No observations in the last 30 days.");
  } else {
    reasons.push_back("30-day median BSR " + median_text(s.median30) + "; 90-day median " +
                      median_text(s.median90) + ".");
  }
  if (flags.sudden) reasons.emplace_back("Sudden proportional improvement detected in the last 7 days.");
  if (flags.persistent) reasons.emplace_back("Improvement persists across 30- and 90-day windows.");
  if (flags.abrupt) reasons.emplace_back("Abrupt deterioration detected in the last 7 days.");
  if (flags.seasonal) reasons.emplace_back("Improvement recurs in comparable calendar months across years.");
  if (flags.volatile_ranks) {
    reasons.push_back("Unusual log-BSR volatility (" + fixed_decimal_text(s.volatility, 2) + ").");
  }
  return reasons;
}

std::optional<double> rounded(const std::optional<double>& value, int decimals) {
  if (!value) return std::nullopt;
  return round_decimals_even(*value, decimals);
}

}  // namespace

std::optional<double> parse_date_ms(std::string_view text) {
  const auto date = read_date(text);
  if (!date) return std::nullopt;
  return static_cast<double>(date->time_ms);
}

double regression(std::span<const std::pair<double, double>> points) {
  if (points.size() < 2) return 0.0;
  // Points that share one x have no slope. Their mean can miss that x by a
  // rounding step (0.1 + 0.1 + 0.1 is not 0.3), which would leave sxx a tiny
  // positive number and turn rounding noise into a large slope.
  const double first_x = points.front().first;
  if (std::all_of(points.begin(), points.end(), [&](const auto& p) { return p.first == first_x; })) return 0.0;
  const Means mean = means_of(points);
  double sxx = 0.0;
  double sxy = 0.0;
  for (const auto& [x, y] : points) {
    sxx += (x - mean.x) * (x - mean.x);
    sxy += (x - mean.x) * (y - mean.y);
  }
  if (!(sxx > 0.0)) return 0.0;
  return sxy / sxx;
}

std::optional<double> median(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  // Selecting the middle gives the same values as sorting, in linear time.
  std::vector<double> copy(values.begin(), values.end());
  const auto middle = copy.begin() + static_cast<std::ptrdiff_t>(copy.size() / 2);
  std::nth_element(copy.begin(), middle, copy.end());
  if (copy.size() % 2 == 1) return *middle;
  const double lower = *std::max_element(copy.begin(), middle);
  return (lower + *middle) * 0.5;
}

std::string format_number_locale(double value) { return group_thousands(saturating_to_i64(std::round(value))); }

BsrMomentumResult analyze_bsr_momentum_internal(std::span<const BsrSnapshot> snapshots, double now) {
  std::vector<BsrSnapshotView> views;
  views.reserve(snapshots.size());
  for (const BsrSnapshot& snapshot : snapshots) views.push_back({snapshot.date, snapshot.rank});
  return analyze_bsr_momentum_internal(std::span<const BsrSnapshotView>(views), now);
}

BsrMomentumResult analyze_bsr_momentum_internal(std::span<const BsrSnapshotView> snapshots, double now) {
  const Statistics stats = compute_statistics(snapshots, now);
  const Flags flags = decide_flags(stats);
  BsrMomentumResult result;
  result.snapshotCount = stats.series.size();
  result.medianBsr7 = stats.median7;
  result.medianBsr30 = stats.median30;
  result.medianBsr90 = stats.median90;
  result.bestBsr = stats.best;
  result.worstBsr = stats.worst;
  result.percentageImprovement = rounded(stats.percentage_improvement, 2);
  result.slope = round_decimals_even(stats.slope, 6);
  result.volatility = round_decimals_even(stats.volatility, 4);
  result.acceleration = rounded(stats.acceleration, 6);
  result.momentumScore = momentum_score(stats, flags);
  result.classification = std::string(classify(stats, flags));
  result.suddenImprovement = flags.sudden;
  result.persistentImprovement = flags.persistent;
  result.abruptDeterioration = flags.abrupt;
  result.seasonalResurgence = flags.seasonal;
  result.unusualVolatility = flags.volatile_ranks;
  result.reasons = reasons_for(stats, flags);
  return result;
}

CoreResult<std::vector<BsrMomentumResult>> analyze_bsr_momentum_batch(std::span<const BsrProduct> products,
                                                                      double now) {
  // An exception must not leave a parallel worker (it would end the process):
  // each product catches its own, and any one of them fails the call.
  try {
    std::vector<BsrMomentumResult> results(products.size());
    std::vector<char> failed(products.size(), 0);
    std::for_each(std::execution::par, products.begin(), products.end(), [&](const BsrProduct& product) {
      const auto i = static_cast<std::size_t>(&product - products.data());
      try {
        results[i] = analyze_bsr_momentum_internal(product.second, now);
      } catch (...) {
        failed[i] = 1;
      }
    });
    if (std::find(failed.begin(), failed.end(), 1) == failed.end()) return results;
  } catch (...) {
  }
  return generic_failure("Out of memory while analysing the batch.");
}

namespace {

// The result's members in declared order, each with the one writer of its value.
struct ResultMember {
  std::string_view name;
  void (*write_value)(JsonWriter&, const BsrMomentumResult&);
};

constexpr std::array<ResultMember, 18> kResultMembers = {{
    {"snapshotCount", [](JsonWriter& w, const BsrMomentumResult& r) { w.unsigned_integer(r.snapshotCount); }},
    {"medianBsr7", [](JsonWriter& w, const BsrMomentumResult& r) { w.number_or_null(r.medianBsr7); }},
    {"medianBsr30", [](JsonWriter& w, const BsrMomentumResult& r) { w.number_or_null(r.medianBsr30); }},
    {"medianBsr90", [](JsonWriter& w, const BsrMomentumResult& r) { w.number_or_null(r.medianBsr90); }},
    {"bestBsr", [](JsonWriter& w, const BsrMomentumResult& r) { w.number_or_null(r.bestBsr); }},
    {"worstBsr", [](JsonWriter& w, const BsrMomentumResult& r) { w.number_or_null(r.worstBsr); }},
    {"percentageImprovement",
     [](JsonWriter& w, const BsrMomentumResult& r) { w.number_or_null(r.percentageImprovement); }},
    {"slope", [](JsonWriter& w, const BsrMomentumResult& r) { w.number(r.slope); }},
    {"volatility", [](JsonWriter& w, const BsrMomentumResult& r) { w.number(r.volatility); }},
    {"acceleration", [](JsonWriter& w, const BsrMomentumResult& r) { w.number_or_null(r.acceleration); }},
    {"momentumScore", [](JsonWriter& w, const BsrMomentumResult& r) { w.integer(r.momentumScore); }},
    {"classification", [](JsonWriter& w, const BsrMomentumResult& r) { w.string(r.classification); }},
    {"suddenImprovement", [](JsonWriter& w, const BsrMomentumResult& r) { w.boolean(r.suddenImprovement); }},
    {"persistentImprovement",
     [](JsonWriter& w, const BsrMomentumResult& r) { w.boolean(r.persistentImprovement); }},
    {"abruptDeterioration", [](JsonWriter& w, const BsrMomentumResult& r) { w.boolean(r.abruptDeterioration); }},
    {"seasonalResurgence", [](JsonWriter& w, const BsrMomentumResult& r) { w.boolean(r.seasonalResurgence); }},
    {"unusualVolatility", [](JsonWriter& w, const BsrMomentumResult& r) { w.boolean(r.unusualVolatility); }},
    {"reasons",
     [](JsonWriter& w, const BsrMomentumResult& r) {
       w.begin_array();
       for (const std::string& reason : r.reasons) w.string(reason);
       w.end_array();
     }},
}};

constexpr std::array<ResultMember, 18> kResultMembersByName = [] {
  std::array<ResultMember, 18> sorted = kResultMembers;
  std::sort(sorted.begin(), sorted.end(), [](const ResultMember& a, const ResultMember& b) { return a.name < b.name; });
  return sorted;
}();

std::string bsr_momentum_to_json_text(const BsrMomentumResult& result) {
  JsonWriter w;
  write_bsr_momentum_result(w, result, MemberOrder::declared);
  return w.take();
}

}  // namespace

void write_bsr_momentum_result(JsonWriter& out, const BsrMomentumResult& result, MemberOrder order,
                               std::span<const AddedMember> added) {
  const auto write_own = [&](const ResultMember& member) {
    out.key(member.name);
    member.write_value(out, result);
  };
  const auto write_added = [&](const AddedMember& member) {
    out.key(member.name);
    member.write_value(out);
  };
  out.begin_object();
  if (order == MemberOrder::declared) {
    for (const ResultMember& member : kResultMembers) write_own(member);
    for (const AddedMember& member : added) write_added(member);
  } else {
    auto next_added = added.begin();
    for (const ResultMember& member : kResultMembersByName) {
      for (; next_added != added.end() && next_added->name < member.name; ++next_added) write_added(*next_added);
      write_own(member);
    }
    for (; next_added != added.end(); ++next_added) write_added(*next_added);
  }
  out.end_object();
}

CoreResult<std::string> analyze_bsr_momentum_json(std::string_view snapshots_json, double now) {
  auto snapshots = read_json<std::vector<BsrSnapshot>>(snapshots_json);
  if (!snapshots.ok()) return generic_failure("Invalid snapshots JSON: " + snapshots.error().text());
  return bsr_momentum_to_json_text(analyze_bsr_momentum_internal(snapshots.value(), now));
}

CoreResult<std::string> analyze_bsr_momentum_batch_json(std::string_view products_json, double now) {
  // A std::map keeps the last list of a repeated key and orders the answer's
  // members by key bytes.
  auto parsed = read_json<std::map<std::string, std::vector<BsrSnapshot>>>(products_json);
  if (!parsed.ok()) return generic_failure("Invalid products batch JSON: " + parsed.error().text());
  std::vector<BsrProduct> products;
  products.reserve(parsed.value().size());
  for (auto& [key, snapshots] : parsed.value()) products.emplace_back(key, std::move(snapshots));
  parsed.value().clear();

  auto results = analyze_bsr_momentum_batch(products, now);
  if (!results.ok()) return results.error();
  JsonWriter w;
  w.begin_object();
  for (std::size_t i = 0; i < products.size(); ++i) {
    w.key(products[i].first);
    write_bsr_momentum_result(w, results.value()[i], MemberOrder::declared);
  }
  w.end_object();
  return w.take();
}

}  // namespace quorvex::core
