// The page arenas of a Memory that has gone, kept mapped for the next one.
//
// A fresh arena costs its mapping and, page by page, the kernel's zeroing on
// first touch; both again at its unmapping. Fuzzers, the fault sweep and the
// soak build a platform per run, each the only one alive, so the arenas a
// Memory leaves behind are kept (all inaccessible again) and the next Memory
// takes them instead of mapping anew. What a run sees is the same: every
// range handed out is filled with the fresh-page pattern (Memory::Take), and
// every range not handed out is closed, fresh or kept. The pages themselves
// stay resident, up to the most a run ever held.
#pragma once

#include <cstdint>

namespace emu {

// The kept arena at `base` of `size` bytes, now the caller's; null when none.
void *TakeKeptArena(uint64_t base, uint64_t size);
// Closes the whole arena and keeps it for the next Memory; false (the
// caller unmaps it) when it cannot be closed or one is kept there already.
bool KeepArena(void *arena, uint64_t size);
// Unmaps every kept arena: the next Memory maps fresh ones, as the first did.
void ReleaseKeptArenas();

}  // namespace emu
