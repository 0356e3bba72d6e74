#include "anfitrion/MemoriaLibre.h"

#include <malloc.h>

namespace quorvia::anfitrion {

namespace {

// Two arenas in all (the main one and one more): the host waits on the network and
// the disk far more than it allocates.
constexpr int kArenas = 2;

}  // namespace

void devolverMemoriaLibre() { ::malloc_trim(0); }

void limitarArenas() { ::mallopt(M_ARENA_MAX, kArenas); }

}  // namespace quorvia::anfitrion
