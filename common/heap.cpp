#include "common/heap.h"

#include <malloc.h>

namespace quorvex {

void return_free_heap_memory() { malloc_trim(0); }

}  // namespace quorvex
