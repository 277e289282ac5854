#include "Fuzz/SmmWriteWatch.h"

#include <cstring>

#include "Emulator/Common/Text.h"

namespace fuzz {
namespace {

uint8_t *At(uint64_t address) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address)); }

// The pattern of the ordinary region: no byte a table entry, a terminator
// or a zeroed record would leave, so that any write there shows.
uint8_t Pattern(uint64_t offset) { return static_cast<uint8_t>(0x5A ^ (offset * 7)); }

// What SMRAM's free part is compared with, a block at a time.
const std::vector<uint8_t> kZeros(64 * 1024, 0);
constexpr uint64_t kPage = 4096;

}  // namespace

void SmmWriteWatch::Prepare(emu::Platform &platform, uint64_t ordinary, uint64_t ordinary_length) {
  platform_ = &platform;
  owned_.clear();
  carved_.clear();
  // Cleared only where it is not zero already: a reset platform's SMRAM is
  // often fresh memory, and writing it all would fault in every page.
  uint8_t *smram = At(SmramBase());
  for (uint64_t i = 0; i < SmramSize(); i += kZeros.size()) {
    const uint64_t length = SmramSize() - i < kZeros.size() ? SmramSize() - i : kZeros.size();
    if (std::memcmp(smram + i, kZeros.data(), length) != 0) {
      std::memset(smram + i, 0, length);
    }
  }
  // The core's range: zero wherever the core has given nothing out yet.
  uint8_t *core = At(CoreBase());
  for (uint64_t page = 0; page < CoreSize(); page += kPage) {
    if (!GivenOut(CoreBase() + page) && std::memcmp(core + page, kZeros.data(), kPage) != 0) {
      std::memset(core + page, 0, kPage);
    }
  }
  ordinary_ = ordinary;
  for (uint64_t i = pattern_.size(); i < ordinary_length; i++) {
    pattern_.push_back(Pattern(i));
  }
  std::memcpy(At(ordinary), pattern_.data(), ordinary_length);
  ordinary_copy_.assign(pattern_.begin(), pattern_.begin() + static_cast<std::ptrdiff_t>(ordinary_length));
}

uint64_t SmmWriteWatch::SmramBase() const { return platform_->SmramRange().Base(); }
uint64_t SmmWriteWatch::SmramSize() const { return platform_->SmramRange().Size(); }

bool SmmWriteWatch::InSmram(uint64_t address, uint64_t length) const {
  return platform_->SmramRange().Overlaps(address, length) || platform_->Smm().Range().Overlaps(address, length);
}

uint64_t SmmWriteWatch::CoreBase() const { return platform_->Smm().Range().Base(); }
uint64_t SmmWriteWatch::CoreSize() const { return platform_->Smm().Range().Size(); }

bool SmmWriteWatch::GivenOut(uint64_t page) const {
  for (const auto &[start, count] : platform_->Smm().RunsGivenOut()) {
    if (page >= start && page - start < count * kPage) {
      return true;
    }
  }
  return false;
}

std::string SmmWriteWatch::CoreFree() const {
  const uint8_t *core = At(CoreBase());
  for (uint64_t page = 0; page < CoreSize(); page += kPage) {
    if (GivenOut(CoreBase() + page) || std::memcmp(core + page, kZeros.data(), kPage) == 0) {
      continue;
    }
    for (uint64_t i = page; i < page + kPage; i++) {
      if (core[i] != 0) {
        return "SMM wrote into SMRAM the SMM core never gave out: core+" + emu::HexUpper(i) + " holds " +
               emu::HexUpper(core[i]);
      }
    }
  }
  return "";
}

bool SmmWriteWatch::Owned(uint64_t address) const {
  for (const Range &range : owned_) {
    if (range.Contains(address)) {
      return true;
    }
  }
  return false;
}

std::string SmmWriteWatch::Carved(const char *when) const {
  const uint8_t *smram = At(SmramBase());
  const size_t kept = carved_.size();
  if (kept == 0 || std::memcmp(smram, carved_.data(), kept) == 0) {
    return "";
  }
  for (size_t i = 0; i < kept; i++) {
    if (smram[i] != carved_[i] && !Owned(SmramBase() + i)) {
      return std::string("SMM wrote into the lock box handler's SMRAM ") + when + ": SMRAM+" + emu::HexUpper(i) + " " +
             emu::HexUpper(carved_[i]) + " -> " + emu::HexUpper(smram[i]);
    }
  }
  return "";
}

void SmmWriteWatch::TakeCarved() {
  const uint8_t *smram = At(SmramBase());
  carved_.assign(smram, smram + platform_->SmramRange().Used());
}

std::string SmmWriteWatch::Stray(uint64_t from, uint64_t to) const {
  // Compared a block at a time against zeros, by the C library: a loop of
  // this program's own over megabytes would pay the fuzzer's coverage hooks
  // on every byte. Only a block that differs is looked at byte by byte.
  const uint8_t *smram = At(SmramBase());
  for (uint64_t i = from; i < to; i += kZeros.size()) {
    const uint64_t length = to - i < kZeros.size() ? to - i : kZeros.size();
    if (std::memcmp(smram + i, kZeros.data(), length) == 0) {
      continue;
    }
    for (uint64_t j = i; j < i + length; j++) {
      if (smram[j] != 0 && !Owned(SmramBase() + j)) {
        return "SMM wrote into free SMRAM: SMRAM+" + emu::HexUpper(j) + " holds " + emu::HexUpper(smram[j]);
      }
    }
  }
  return "";
}

std::string SmmWriteWatch::BeforeCarve(uint64_t length) const {
  const uint64_t used = platform_->SmramRange().Used();
  const uint64_t start = (used + emu::Smram::kAlignment - 1) / emu::Smram::kAlignment * emu::Smram::kAlignment;
  if (start >= SmramSize()) {
    return "";
  }
  return Stray(used, length > SmramSize() - start ? SmramSize() : start + length);
}

std::string SmmWriteWatch::Free() const { return Stray(platform_->SmramRange().Used(), SmramSize()); }

void SmmWriteWatch::Refill(uint64_t offset, uint64_t length) {
  std::memcpy(At(ordinary_ + offset), pattern_.data() + offset, length);
  std::memcpy(ordinary_copy_.data() + offset, pattern_.data() + offset, length);
}

void SmmWriteWatch::TakeOrdinary() { std::memcpy(ordinary_copy_.data(), At(ordinary_), ordinary_copy_.size()); }

std::string SmmWriteWatch::Ordinary(const std::vector<Range> &allowed) const {
  const uint8_t *now = At(ordinary_);
  if (std::memcmp(now, ordinary_copy_.data(), ordinary_copy_.size()) == 0) {
    return "";
  }
  for (size_t i = 0; i < ordinary_copy_.size(); i++) {
    if (now[i] == ordinary_copy_[i]) {
      continue;
    }
    bool inside = false;
    for (const Range &range : allowed) {
      inside = inside || range.Contains(ordinary_ + i);
    }
    if (!inside) {
      return "SMM wrote into ordinary memory outside the table and record it was given: region+" + emu::HexUpper(i) +
             " " + emu::HexUpper(ordinary_copy_[i]) + " -> " + emu::HexUpper(now[i]);
    }
  }
  return "";
}

}  // namespace fuzz
