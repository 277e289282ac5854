// Dependency expressions; see Depex.h.
#include "Emulator/Volume/Depex.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/Text.h"
#include "Pi/PiDependency.h"

namespace emu {

namespace {

// Moves a dependency expression between its byte, parsed and text forms and evaluates it as a
// small stack machine. ParseDepex is the gate: it keeps either the target of BEFORE or AFTER, or
// the opcodes after SOR once CheckExpression has accepted them. EvaluateDepex, AwaitedProtocols
// and DescribeDepex then walk those opcodes without checking lengths again, so a Depex filled in
// any other way must keep the same rules. AssembleDepex only translates words to bytes, so its
// result still has to go through ParseDepex before it can be evaluated.
constexpr size_t kGuidSize = sizeof(EFI_GUID);

// Copies rather than casts: an operand follows a one-byte opcode, so it can sit at an offset not
// aligned for EFI_GUID. The caller makes sure that 16 bytes remain at `offset`.
EFI_GUID GuidAt(std::span<const uint8_t> bytes, size_t offset) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes.data() + offset, sizeof(guid));
  return guid;
}

// Every opcode, by its name in the text form; BEFORE, AFTER and PUSH take a
// GUID operand.
constexpr struct {
  const char *name;
  uint8_t opcode;
  bool operand;
} kOpcodes[] = {
    {"BEFORE", EFI_DEP_BEFORE, true}, {"AFTER", EFI_DEP_AFTER, true},  {"PUSH", EFI_DEP_PUSH, true},
    {"AND", EFI_DEP_AND, false},      {"OR", EFI_DEP_OR, false},       {"NOT", EFI_DEP_NOT, false},
    {"TRUE", EFI_DEP_TRUE, false},    {"FALSE", EFI_DEP_FALSE, false}, {"END", EFI_DEP_END, false},
    {"SOR", EFI_DEP_SOR, false},
};

// Gives nullptr for an opcode outside the table. Callers build strings from the result untested,
// so they must pass opcodes already known to be in it.
const char *OpcodeName(uint8_t opcode) {
  for (const auto &entry : kOpcodes) {
    if (entry.opcode == opcode) {
      return entry.name;
    }
  }
  return nullptr;
}

DepexParse Refuse(std::string reason) { return DepexParse{std::nullopt, "dependency expression: " + reason}; }

// The expression from `start` on: every opcode known, every operand whole,
// the stack never short, exactly one value at END, END the last byte.
std::string CheckExpression(std::span<const uint8_t> bytes, size_t start) {
  // The number of values is enough to check the form, since no opcode's effect on the depth
  // depends on what was pushed. PUSH A, PUSH B, AND, END goes 1, 2, 1, and END accepts the 1.
  size_t depth = 0;
  for (size_t at = start; at < bytes.size();) {
    const uint8_t opcode = bytes[at];
    const std::string where = " at byte " + std::to_string(at);
    switch (opcode) {
      case EFI_DEP_PUSH:
        // `at` is below the size, so the subtraction cannot wrap. A PUSH at byte 0 of 10 bytes has
        // 9 of its 16.
        if (bytes.size() - at - 1 < kGuidSize) {
          return "PUSH" + where + " has " + std::to_string(bytes.size() - at - 1) + " of its 16 GUID bytes";
        }
        depth++;
        // Skips opcode and operand together, 17 bytes; `continue` passes over the `at++` below, so
        // GUID bytes are not taken for opcodes.
        at += 1 + kGuidSize;
        continue;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        depth++;
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (depth < 2) {
          return std::string(OpcodeName(opcode)) + where + " needs two values, the stack has " + std::to_string(depth);
        }
        // Two values go and one result comes back.
        depth--;
        break;
      case EFI_DEP_NOT:
        if (depth < 1) {
          return "NOT" + where + " on an empty stack";
        }
        break;
      case EFI_DEP_END:
        if (depth != 1) {
          return "END" + where + " leaves " + std::to_string(depth) + " values on the stack, not 1";
        }
        if (at + 1 != bytes.size()) {
          return std::to_string(bytes.size() - at - 1) + " bytes after END" + where;
        }
        // The empty string means accepted, and END is the one way to reach it.
        return {};
      // A second SOR ends here too, because ParseDepex starts the check after the first.
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
      case EFI_DEP_SOR:
        return std::string(OpcodeName(opcode)) + where + " is not the first opcode";
      default:
        return "unknown opcode " + Hex(opcode) + where;
    }
    at++;
  }
  return "no END";
}

}  // namespace

DepexParse ParseDepex(std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    return Refuse("empty");
  }
  Depex depex;
  const uint8_t first = bytes[0];
  if (first == EFI_DEP_BEFORE || first == EFI_DEP_AFTER) {
    const char *name = OpcodeName(first);
    if (bytes.size() < 1 + kGuidSize) {
      return Refuse(std::string(name) + " has " + std::to_string(bytes.size() - 1) + " of its 16 GUID bytes");
    }
    // The whole must be 18 bytes: opcode, GUID, END. The length is compared first, so that the
    // byte read at 17 exists.
    if (bytes.size() != 2 + kGuidSize || bytes[1 + kGuidSize] != EFI_DEP_END) {
      return Refuse(std::string(name) + " must be followed by END alone");
    }
    depex.kind = first == EFI_DEP_BEFORE ? DepexKind::kBefore : DepexKind::kAfter;
    depex.target = GuidAt(bytes, 1);
    return DepexParse{std::move(depex), {}};
  }
  size_t start = 0;
  if (first == EFI_DEP_SOR) {
    depex.schedule_on_request = true;
    start = 1;
  }
  if (std::string reason = CheckExpression(bytes, start); !reason.empty()) {
    return Refuse(reason);
  }
  // SOR is left out of the code and lives on only as the flag, which DescribeDepex turns back into
  // text. Offsets in refusals still count it, as the check ran on the full bytes.
  depex.code.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
  return DepexParse{std::move(depex), {}};
}

bool EvaluateDepex(const Depex &depex, const ProtocolPresent &present) {
  if (depex.kind != DepexKind::kExpression) {
    return false;
  }
  // The form was checked when parsed: every pop finds a value.
  std::vector<bool> stack;
  const std::span<const uint8_t> code(depex.code);
  for (size_t at = 0; at < code.size(); at++) {
    switch (code[at]) {
      case EFI_DEP_PUSH:
        stack.push_back(present(GuidAt(code, at + 1)));
        // With the loop's own increment this moves 17 bytes, past the operand.
        at += kGuidSize;
        break;
      case EFI_DEP_TRUE:
        stack.push_back(true);
        break;
      case EFI_DEP_FALSE:
        stack.push_back(false);
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        const bool right = stack.back();
        stack.pop_back();
        // The left operand's slot takes the result, so the stack shrinks by one as CheckExpression
        // counted.
        stack.back() = code[at] == EFI_DEP_AND ? (stack.back() && right) : (stack.back() || right);
        break;
      }
      case EFI_DEP_NOT:
        stack.back() = !stack.back();
        break;
      case EFI_DEP_END:
        return stack.back();
      default:
        return false;  // not reached: the form was checked
    }
  }
  return false;
}

// Works by evaluating again with some protocols pretended to be installed. `present` is asked
// about the same GUID many times, so its answers must not change during the call.
DepexWait AwaitedProtocols(const Depex &depex, const ProtocolPresent &present) {
  DepexWait wait;
  if (depex.kind != DepexKind::kExpression || EvaluateDepex(depex, present)) {
    return wait;
  }
  std::vector<EFI_GUID> missing;
  auto in = [](const std::vector<EFI_GUID> &list, const EFI_GUID &guid) {
    return std::any_of(list.begin(), list.end(), [&](const EFI_GUID &g) { return CompareGuid(g, guid); });
  };
  const std::span<const uint8_t> code(depex.code);
  for (size_t at = 0; at < code.size(); at++) {
    if (code[at] == EFI_DEP_PUSH) {
      const EFI_GUID guid = GuidAt(code, at + 1);
      if (!present(guid) && !in(missing, guid)) {
        missing.push_back(guid);
      }
      at += kGuidSize;
    }
  }
  for (const EFI_GUID &candidate : missing) {
    // With A installed, A AND B names B. With neither installed, A OR B names both, each enough
    // alone, and `together` stays false.
    if (EvaluateDepex(depex, [&](const EFI_GUID &guid) { return CompareGuid(guid, candidate) || present(guid); })) {
      wait.protocols.push_back(candidate);
    }
  }
  if (wait.protocols.empty() &&
      EvaluateDepex(depex, [&](const EFI_GUID &guid) { return present(guid) || in(missing, guid); })) {
    // All of them would do; drop each that the rest do without, so that
    // (A OR B) AND C names A and C, not all three.
    std::vector<EFI_GUID> needed = missing;
    // A dropped entry's successor moves into its place, so `at` advances only past one that is
    // kept. Earlier pushes are tried first: for (A OR B) AND C with none installed, A goes because
    // B and C suffice, and then neither of those can.
    for (size_t at = 0; at < needed.size();) {
      std::vector<EFI_GUID> rest = needed;
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(at));
      if (EvaluateDepex(depex, [&](const EFI_GUID &guid) { return present(guid) || in(rest, guid); })) {
        needed = std::move(rest);
      } else {
        at++;
      }
    }
    wait.protocols = std::move(needed);
    wait.together = true;
  }
  return wait;
}

// Words are split at whitespace and matched with case. Only the spelling and the presence of
// operands are checked here, not the order of opcodes or the stack.
Refusable<std::vector<uint8_t>> AssembleDepex(std::string_view text, const GuidResolver &resolve) {
  std::istringstream words{std::string(text)};
  std::vector<uint8_t> bytes;
  std::string word;
  while (words >> word) {
    const auto *found =
        std::find_if(std::begin(kOpcodes), std::end(kOpcodes), [&](const auto &entry) { return word == entry.name; });
    if (found == std::end(kOpcodes)) {
      return Refusal{"unknown depex opcode '" + word + "'"};
    }
    bytes.push_back(found->opcode);
    if (!found->operand) {
      continue;
    }
    std::string operand;
    if (!(words >> operand)) {
      return Refusal{word + " needs a GUID"};
    }
    std::optional<EFI_GUID> guid = ParseGuid(operand);
    // A resolver is asked only for operands ParseGuid does not read, and an empty one is skipped
    // rather than called.
    if (!guid && resolve) {
      guid = resolve(operand);
    }
    if (!guid) {
      return Refusal{"'" + operand + "' is neither a GUID nor a known GUID name"};
    }
    // Appends the GUID as it lies in memory, the same layout GuidAt copies back.
    const auto *raw = reinterpret_cast<const uint8_t *>(&*guid);
    bytes.insert(bytes.end(), raw, raw + sizeof(EFI_GUID));
  }
  return bytes;
}

std::string DescribeDepex(const Depex &depex) {
  if (depex.kind != DepexKind::kExpression) {
    return std::string(depex.kind == DepexKind::kBefore ? "BEFORE " : "AFTER ") + FormatGuid(depex.target) + " END";
  }
  std::string text = depex.schedule_on_request ? "SOR" : "";
  const std::span<const uint8_t> code(depex.code);
  for (size_t at = 0; at < code.size(); at++) {
    // No space goes in front of the first opcode when there is no SOR.
    text += text.empty() ? "" : " ";
    text += OpcodeName(code[at]);
    if (code[at] == EFI_DEP_PUSH) {
      text += " " + FormatGuid(GuidAt(code, at + 1));
      at += kGuidSize;
    }
  }
  return text;
}

}  // namespace emu
