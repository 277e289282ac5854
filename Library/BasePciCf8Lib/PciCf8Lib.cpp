// PCI configuration access through ports 0xCF8/0xCFC.
#include "Library/PciCf8Lib.h"

#include "Library/BaseLib.h"
#include "Library/IoLib.h"

namespace {

// Opens an access: interrupts off, the current address saved, ours latched.
struct CF8_SECTION {
  BOOLEAN InterruptState;
  UINT32 SavedAddress;
};

CF8_SECTION OpenSection(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  CF8_SECTION Section;
  Section.InterruptState = SaveAndDisableInterrupts();
  Section.SavedAddress = IoRead32(PCI_CONFIGURATION_ADDRESS_PORT);
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, PciCf8Address(Bus, Device, Function, Register));
  return Section;
}

VOID CloseSection(const CF8_SECTION &Section) {
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, Section.SavedAddress);
  SetInterruptState(Section.InterruptState);
}

// The byte lanes of the data port follow the register's low address bits.
constexpr UINT16 DataPort(UINT16 Register) { return (UINT16)(PCI_CONFIGURATION_DATA_PORT + (Register & 3)); }

}  // namespace

UINT8 PciCf8Read8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  CF8_SECTION Section = OpenSection(Bus, Device, Function, Register);
  UINT8 Value = IoRead8(DataPort(Register));
  CloseSection(Section);
  return Value;
}

UINT16 PciCf8Read16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  CF8_SECTION Section = OpenSection(Bus, Device, Function, Register);
  UINT16 Value = IoRead16(DataPort(Register));
  CloseSection(Section);
  return Value;
}

UINT16 PciCf8Write16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT16 Value) {
  CF8_SECTION Section = OpenSection(Bus, Device, Function, Register);
  IoWrite16(DataPort(Register), Value);
  CloseSection(Section);
  return Value;
}

UINT8 PciCf8Or8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 OrData) {
  CF8_SECTION Section = OpenSection(Bus, Device, Function, Register);
  UINT8 Value = (UINT8)(IoRead8(DataPort(Register)) | OrData);
  IoWrite8(DataPort(Register), Value);
  CloseSection(Section);
  return Value;
}
