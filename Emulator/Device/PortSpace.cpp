/*
 * Routes port reads and writes to registered handlers. One list holds two kinds of entry: fixed
 * ranges, which may not overlap each other, and decoders, whose claim function judges port and
 * width at each lookup. Read and Write both go through Find, and their result tells the caller
 * whether anything answered.
 */
#include "Emulator/Device/PortSpace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Emulator/Common/Text.h"

namespace emu {

namespace {
constexpr uint32_t kPortSpaceSize = 0x10000;
}

PortSpace::HandlerId PortSpace::Register(std::string name, uint16_t first, uint32_t count, ReadHandler read,
                                         WriteHandler write) {
  if (count == 0 || first + count > kPortSpaceSize) {
    std::fprintf(stderr, "emu::PortSpace: range '%s' at 0x%X count %u does not fit the port space\n", name.c_str(),
                 first, count);
    std::abort();
  }
  for (const Range &r : ranges_) {
    // Ranges are half-open, so neighbours may touch: two ports at 0x60 and a range from 0x62 do
    // not collide. Decoders are skipped because they hold no fixed ports to compare.
    if (!r.claims && first < r.first + r.count && r.first < first + count) {
      std::fprintf(stderr, "emu::PortSpace: range '%s' at 0x%X overlaps '%s' at 0x%X\n", name.c_str(), first,
                   r.name.c_str(), r.first);
      std::abort();
    }
  }
  const HandlerId id = next_id_++;
  ranges_.push_back(Range{id, std::move(name), first, count, std::move(read), std::move(write), nullptr});
  return id;
}

PortSpace::HandlerId PortSpace::RegisterDecoder(std::string name, Claim claims, ReadHandler read, WriteHandler write) {
  if (!claims) {
    std::fprintf(stderr, "emu::PortSpace: decoder '%s' has no claim function\n", name.c_str());
    std::abort();
  }
  const HandlerId id = next_id_++;
  ranges_.push_back(Range{id, std::move(name), 0, 0, std::move(read), std::move(write), std::move(claims)});
  return id;
}

void PortSpace::Unregister(HandlerId id) {
  std::erase_if(ranges_, [id](const Range &r) { return r.id == id; });
}

const PortSpace::Range *PortSpace::Find(uint16_t port, uint32_t width) const {
  for (const Range &r : ranges_) {
    // The whole access must fit: two bytes at a range's last port do not match it and go on to the
    // decoders.
    if (!r.claims && port >= r.first && uint32_t{port} + width <= r.first + r.count) {
      return &r;
    }
  }
  // Decoders come second, so a fixed range overrides them on the same ports; among themselves, the
  // earliest registered wins.
  for (const Range &r : ranges_) {
    if (r.claims && r.claims(port, width)) {
      return &r;
    }
  }
  return nullptr;
}

bool PortSpace::Read(uint16_t port, uint32_t width, uint32_t &value) const {
  const Range *r = Find(port, width);
  // This default stands both when nothing answers and when the entry has no read handler, though
  // the latter still returns true.
  value = static_cast<uint32_t>(WidthMask(width));
  if (r == nullptr) {
    return false;
  }
  if (r->read) {
    value = r->read(port, width) & static_cast<uint32_t>(WidthMask(width));
  }
  return true;
}

bool PortSpace::Write(uint16_t port, uint32_t width, uint32_t value) const {
  const Range *r = Find(port, width);
  if (r == nullptr) {
    return false;
  }
  if (r->write) {
    r->write(port, width, value & static_cast<uint32_t>(WidthMask(width)));
  }
  return true;
}

}  // namespace emu
