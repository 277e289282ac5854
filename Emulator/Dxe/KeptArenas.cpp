// Arenas kept mapped between Memory instances; see KeptArenas.h.
#include "Emulator/Dxe/KeptArenas.h"

#include <sys/mman.h>

#include <mutex>
#include <vector>

namespace emu {
namespace {

struct KeptArena {
  void *base;
  uint64_t size;
};

std::mutex &KeptLock() {
  static std::mutex lock;
  return lock;
}

// Never destroyed: a Memory may outlive static destruction at exit.
std::vector<KeptArena> &Kept() {
  static auto *kept = new std::vector<KeptArena>;
  return *kept;
}

}  // namespace

void *TakeKeptArena(uint64_t base, uint64_t size) {
  std::lock_guard<std::mutex> hold(KeptLock());
  std::vector<KeptArena> &kept = Kept();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (reinterpret_cast<uintptr_t>(it->base) == base && it->size == size) {
      kept.erase(it);
      return reinterpret_cast<void *>(static_cast<uintptr_t>(base));
    }
  }
  return nullptr;
}

bool KeepArena(void *arena, uint64_t size) {
  // Closed as a fresh reservation is: what the next owner reads before it
  // allocates faults, and what it allocates is filled anew.
  if (mprotect(arena, size, PROT_NONE) != 0) {
    return false;
  }
  std::lock_guard<std::mutex> hold(KeptLock());
  for (const KeptArena &kept : Kept()) {
    if (kept.base == arena) {
      return false;
    }
  }
  Kept().push_back({arena, size});
  return true;
}

void ReleaseKeptArenas() {
  std::lock_guard<std::mutex> hold(KeptLock());
  for (const KeptArena &kept : Kept()) {
    (void)munmap(kept.base, kept.size);  // our own reservation: nothing to do if it fails
  }
  Kept().clear();
}

}  // namespace emu
