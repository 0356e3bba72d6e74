// Hands the heap the host has freed back to the system after large work.
#pragma once

#include <cstddef>

namespace quorvia::anfitrion {

// From this many items a listing counts as large work.
inline constexpr std::size_t kItemsTrabajoGrande = 1000;

// A large folder's listing or a change pass in it frees tens of megabytes on
// whichever threads did the work (the host's and the extension's), and glibc
// keeps what each thread's arena freed for that arena's next use: without
// this the resident size stays near the highest any of them ever needed.
void devolverMemoriaLibre();

// Called first thing, before any thread starts: every thread of the host
// (the extension's pool grows to dozens) allocates from a few shared arenas,
// so what one thread's large work freed serves the next one's, whichever
// thread it runs on, instead of each arena keeping its own high-water mark.
void limitarArenas();

}  // namespace quorvia::anfitrion
