#pragma once
// Deterministic sales-rank histories for the momentum benchmarks: products
// of varied shapes (falling, rising, flat and noisy rank series), each with
// one snapshot a day.

#include <cstddef>
#include <vector>

#include "core/bsr_momentum.h"

namespace quorvex::bench {

// `count` products keyed "B0" and eight digits (a 10-character ASIN), each
// with `days` daily snapshots dated "%Y-%m-%d" up to the UTC day of `now`
// (milliseconds since the Unix epoch), oldest first. Every call with the same
// arguments gives the same products.
std::vector<core::BsrProduct> momentum_products(std::size_t count, int days, double now);

}  // namespace quorvex::bench
