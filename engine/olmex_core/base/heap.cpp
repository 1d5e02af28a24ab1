#include "olmex_core/base/heap.hpp"

#include <malloc.h>

namespace olmex::heap {

void share_arenas() { ::mallopt(M_ARENA_MAX, ARENAS); }

}  // namespace olmex::heap
