#pragma once
// The title a sale's notification shows when the sale names no product.

#include <string>

#include "desktop/bundle.h"

namespace quorvex::desktop::testing {

inline const std::string kFallbackTitle = std::string(kMarketplaceProgramName) + " Product";

}  // namespace quorvex::desktop::testing
