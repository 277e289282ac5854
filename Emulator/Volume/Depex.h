// A driver's dependency expression: checked once for its form, then
// evaluated against the protocols installed so far.
//
// The bytes come from a volume file, so they are untrusted: ParseDepex
// refuses anything that could not be evaluated (an unknown opcode, an
// operand cut short, a stack that underflows or does not end with one value,
// bytes after END, BEFORE/AFTER/SOR out of place) with a one-line reason.
// A parsed expression always evaluates.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Common/Refusable.h"
#include "Uefi/UefiBaseType.h"

namespace emu {

enum class DepexKind {
  kExpression,  // start when the expression holds
  kBefore,      // start immediately before the file `target`
  kAfter,       // start immediately after the file `target`
};

struct Depex {
  DepexKind kind = DepexKind::kExpression;
  bool schedule_on_request = false;  // SOR: held until scheduled, whatever the expression says
  EFI_GUID target{};                 // kBefore, kAfter
  std::vector<uint8_t> code;         // kExpression: the opcodes after SOR, END included
};

struct DepexParse {
  std::optional<Depex> depex;
  std::string error;  // one line, when refused
  explicit operator bool() const { return depex.has_value(); }
};

DepexParse ParseDepex(std::span<const uint8_t> bytes);

using ProtocolPresent = std::function<bool(const EFI_GUID &)>;

// Whether a kExpression depex holds (SOR not considered).
bool EvaluateDepex(const Depex &depex, const ProtocolPresent &present);
// What would let a driver whose expression is false start, among the
// protocols it pushes that are not installed (each named once, in the order
// first pushed): every one whose installation alone makes the expression
// hold; when none does, all of them if installing them all does, less each
// that the others do without (`together` set); else none, and no protocol
// it names can start the driver (a NOT of an installed one, a FALSE). Empty,
// too, for an expression that holds.
struct DepexWait {
  std::vector<EFI_GUID> protocols;
  bool together = false;  // needed all at once, not any one of them
};
DepexWait AwaitedProtocols(const Depex &depex, const ProtocolPresent &present);

// The text form: opcodes by name, GUID operands in 8-4-4-4-12 form or by a
// name `resolve` knows ("PUSH gEfiPcdProtocolGuid END"). The assembled
// bytes, or a one-line reason.
using GuidResolver = std::function<std::optional<EFI_GUID>(std::string_view)>;
Refusable<std::vector<uint8_t>> AssembleDepex(std::string_view text, const GuidResolver &resolve);
// The opcodes as that text form, GUIDs in 8-4-4-4-12 form.
std::string DescribeDepex(const Depex &depex);

}  // namespace emu
