#pragma once
// The process heap, for the programs.
//
// glibc's malloc keeps the memory a thread frees in that thread's arena (one
// arena per core) for later use instead of handing it back, so a request
// that built many small objects would leave its peak resident for good, once
// per arena it ran on.

namespace quorvex {

// Hands the free memory of every malloc arena back to the system. It walks
// the arenas' free lists, taking each arena's lock in turn: call it after a
// request that read a large input, not after every request. Safe from any
// thread.
void return_free_heap_memory();

}  // namespace quorvex
