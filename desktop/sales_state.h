#pragma once
// The desktop's record of the last answered sales poll and the switch for the
// "0" dock badge: the two pieces of state that the sales monitor, the menu
// and the native commands share, each behind one reference-counted handle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quorvex::desktop {

// The figures of one sales-status answer, as the server names them: the
// desktop reads them from each answer and records the last ones it saw.
// Field names are the keys of their JSON form, in declared order.
struct SalesFigures {
  std::int64_t totalUnits = 0;
  std::int64_t todayUnits = 0;
  std::int64_t totalCancelled = 0;
  std::int64_t todayCancelled = 0;
  std::int64_t totalReturned = 0;
  std::int64_t todayReturned = 0;
  double todayRoyalties = 0.0;
};

// Its JSON form is `initialized`, the figures' members, then the
// observed-at texts, in declared order.
struct SalesState {
  bool initialized = false;
  SalesFigures figures;
  std::string latestSaleObservedAt;
  std::string latestCancelObservedAt;
  std::string latestReturnObservedAt;
};

// The one shared SalesState. Holders lock `mutex` only to copy, compare or
// record, never across a wait for the network or for another lock.
struct SharedSalesState {
  std::mutex mutex;
  SalesState value;
};
using SalesStateHandle = std::shared_ptr<SharedSalesState>;

// Whether the dock badge shows "0" on a day without sales; on at start. Only
// atomicity matters: no other data is ordered by it.
struct ShowZeroBadge {
  std::atomic<bool> on{true};
};
using ShowZeroBadgeHandle = std::shared_ptr<ShowZeroBadge>;

}  // namespace quorvex::desktop
