#pragma once
// A write that fails on demand (a disk that fills at the chosen moment),
// for the test program only: the program defines pwrite(2) itself, so its
// own calls and those of the server library it links come here first, and
// each is passed on to the C library's (through the sanitizers' when
// built with them), except the one armed.

#include <cerrno>
#include <cstddef>
#include <functional>

namespace quorvex::server::testing {

// The next pwrite of exactly `bytes` bytes, from any thread, writes
// nothing: it calls `before_failing()` on that thread (the writer is held
// inside its write for as long as that runs) and then fails with `error`.
// Armed for one write; arming again replaces a write not met yet.
void fail_next_write_of(std::size_t bytes, std::function<void()> before_failing, int error = ENOSPC);

// Whether the write armed last is still to come.
bool failing_write_armed();

}  // namespace quorvex::server::testing
