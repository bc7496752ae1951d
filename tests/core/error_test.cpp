#include "core/error.h"

#include <gtest/gtest.h>

namespace quorvex::core {
namespace {

TEST(CoreErrorTest, DisplayJoinsStatusAndReasonOrShowsStatusAlone) {
  EXPECT_EQ(display(generic_failure("The file contains an unclosed quoted field.")),
            "GenericFailure, The file contains an unclosed quoted field.");
  EXPECT_EQ(display(CoreError{"GenericFailure", ""}), "GenericFailure");
}

}  // namespace
}  // namespace quorvex::core
