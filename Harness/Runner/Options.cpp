/*
 * Turns efi-run's command line into RunnerOptions, or into one line saying why it is refused.
 * Declare binds plain numbers and flags straight to the options, while values with a grammar of
 * their own wait as text in Staged; CLI11 checks them with the same Parse functions that Convert
 * and ConvertPhases call again after the parse to build the final values. Rules that span several
 * options are tested last, in ParseRunnerOptions. RunnerUsage repeats the declaration to print the
 * help, and the remaining functions build the segment map, judge its address and arm the parsed
 * faults on a platform.
 */
#include "Harness/Runner/Options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/Refusable.h"
#include "Emulator/Common/StatusNames.h"
#include "Emulator/Common/Text.h"
#include "Emulator/Dxe/Memory.h"
#include "Emulator/Dxe/ServiceNames.h"
#include "Emulator/Loader/FixedWindow.h"
#include "Guid/Guids.h"
#include "Guid/MmcfgTable.h"
#include "Pi/PiHob.h"
#include "Protocol/DebugMask.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/StatusCode.h"

namespace emu {

namespace {

// Names accepted in place of a written GUID, compared exactly and in lower case. The entries point
// at the global GUID objects, so ParseGuidOrName copies the value out.
const std::pair<std::string_view, const EFI_GUID *> kGuidNames[] = {
    {"legacy-interrupt", &gEfiLegacyInterruptProtocolGuid},
    {"status-code", &gEfiStatusCodeRuntimeProtocolGuid},
    {"loaded-image", &gEfiLoadedImageProtocolGuid},
    {"hob-list", &gEfiHobListGuid},
    {"debug-mask", &gDebugMaskProtocolGuid},
};

// How ParseRunnerOptions starts the reason for an option it does not know.
constexpr std::string_view kUnknownOption = "unknown option ";

// Shared by the --fail-guid help and its refusal. It spells out the names of kGuidNames by hand,
// so a name added there has to be added here too.
constexpr char kGuidForms[] = "8-4-4-4-12 hex or legacy-interrupt, status-code, loaded-image, hob-list, debug-mask";

// The project's own grammars: each reads one option value, or says in one
// line (without the option's name, which CLI11 puts in front) why not.
template <typename T>
using Grammar = Refusable<T> (*)(std::string_view text);

// Up to the first `separator`, and what follows it (nullopt without one).
std::pair<std::string_view, std::optional<std::string_view>> SplitAt(std::string_view text, char separator) {
  // An empty tail differs from a missing one: "3=" gives "3" and an empty view, "3" gives "3" and
  // nullopt. Both views point into `text`, which must outlive them.
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) {
    return {text, std::nullopt};
  }
  return {text.substr(0, at), text.substr(at + 1)};
}

// Walks the comma-separated items into `routes`. `rest` becomes nullopt after the last item, which
// ends the loop; a trailing comma leaves an empty item, so it is still examined.
Refusable<std::array<uint8_t, kPirqCount>> ParsePirqRoutes(std::string_view text) {
  std::array<uint8_t, kPirqCount> routes{};
  size_t count = 0;
  std::optional<std::string_view> rest = text;
  while (rest) {
    auto [byte_text, after] = SplitAt(*rest, ',');
    rest = after;
    // A ninth item must not be written past the array. Counting it makes `count` 9, so the test
    // after the loop refuses the list with the same reason as one that is too short.
    if (count == kPirqCount) {
      count++;
      break;
    }
    // One or two hex digits, as a board's routing table writes them.
    auto byte = byte_text.size() <= 2 ? ParseUnsigned("0x" + std::string(byte_text), 0xFF) : std::nullopt;
    // Text of more than two characters never reaches ParseUnsigned. The "0x" put in front makes it
    // read as hex, so "80" is 0x80 and not decimal 80.
    if (!byte) {
      return Refusal{"not a hex byte: " + std::string(byte_text)};
    }
    routes[count++] = static_cast<uint8_t>(*byte);
  }
  if (count != kPirqCount) {
    return Refusal{"takes eight hex bytes, e.g. 0B,0A,8B,0A,0B,80,05,8A"};
  }
  return routes;
}

// The routing bytes as --pirq-routes takes them: "0B,0A,8B,...".
std::string PirqRoutesText(const std::array<uint8_t, kPirqCount> &routes) {
  // HexByteList puts spaces between the bytes; turning them into commas gives text that
  // ParsePirqRoutes would read back, which is what --help shows as the default.
  std::string text = HexByteList(routes);
  std::replace(text.begin(), text.end(), ' ', ',');
  return text;
}

// Splits at the first '=' and reads both halves as numbers, so "3=0x0B" becomes PIRQ 3 with value
// 11. The PIRQ is read without a limit here so that a number too large gets the range message
// below, not the one about the form.
Refusable<PirqWrite> ParsePirqWrite(std::string_view text) {
  auto [pirq_text, value_text] = SplitAt(text, '=');
  auto pirq = ParseUnsigned(pirq_text);
  auto value = value_text ? ParseUnsigned(*value_text, 0xFF) : std::nullopt;
  if (!pirq || !value) {
    return Refusal{"takes N=VALUE with N 0..7 and VALUE 0..255, e.g. 3=0x0B"};
  }
  // The router has eight lines; the protocol refuses others, and the image's
  // answer to that is shown by the integration tests, not worth a run here.
  if (*pirq >= kPirqCount) {
    return Refusal{"PIRQ " + std::string(pirq_text) + " is out of range 0..7"};
  }
  return PirqWrite{static_cast<uint8_t>(*pirq), static_cast<uint8_t>(*value)};
}

// An empty list is refused as well as one above the limit. The bytes are kept as given, without
// padding to the variable's usual size, so a short variable can be tested.
Refusable<std::vector<uint8_t>> ParseDebugConfig(std::string_view text) {
  auto bytes = ParseHexBytes(text);
  if (!bytes || bytes->empty() || bytes->size() > kMaxDebugConfigBytes) {
    return Refusal{"takes 1 to 64 two-digit hex bytes, e.g. 00,00,00,00,01,01 or 000000000101"};
  }
  return *bytes;
}

// The address is tested against the emulated machine's fixed layout only. Whether this process
// already has something mapped there is a separate question, answered by MmcfgBaseInTheWay.
Refusable<uint64_t> ParseMmcfgBase(std::string_view text) {
  const auto base = ParseUnsigned(text);
  if (!base) {
    return Refusal{"takes an address: " + std::string(text)};
  }
  // The text goes along with the number so that the refusal shows the address as the user wrote
  // it.
  if (auto why = MmcfgBaseNotDecodable(*base, text)) {
    return Refusal{std::move(*why)};
  }
  return *base;
}

// The segment map setting's bytes, as many as the setting holds.
Refusable<std::vector<uint8_t>> ParseMmcfgTable(std::string_view text) {
  // Unlike --mmcfg-base, nothing in the content is examined: the bytes need not form a valid
  // table, and fewer than the full entry are accepted.
  auto bytes = ParseHexBytes(text);
  if (!bytes || bytes->empty() || bytes->size() > kMmcfgTableEntrySize) {
    return Refusal{"takes 1 to " + std::to_string(kMmcfgTableEntrySize) +
                   " two-digit hex bytes, separated by commas, spaces or nothing"};
  }
  return *bytes;
}

// Builds the HOB from "LEVEL[:HOBLENGTH]". "0x80000004:40" gives data bytes 04 00 00 80 followed
// by zeros, and raw_length 40. Without the second part raw_length stays nullopt and no length is
// forced.
Refusable<GuidHob> ParseDebugLevelHob(std::string_view text) {
  auto [level_text, length_text] = SplitAt(text, ':');
  auto level = ParseUnsigned(level_text, UINT32_MAX);
  // SplitAt stops at the first ':', so a second one would still be in the length text. It is
  // caught here to get the message about the form, not the one about the range.
  if (!level || (length_text && length_text->find(':') != std::string_view::npos)) {
    return Refusal{"takes LEVEL[:HOBLENGTH] with LEVEL a 32-bit number, e.g. 0x80000004:40"};
  }
  GuidHob hob{gDebugMessageConfigGuid, std::vector<uint8_t>(kDebugLevelHobDataSize, 0), std::nullopt};
  const uint32_t level32 = static_cast<uint32_t>(*level);
  // The level goes in as the host holds it, low byte first on x64, and the bytes after it keep the
  // zeros the vector was made with.
  std::memcpy(hob.data.data(), &level32, sizeof(level32));
  if (length_text) {
    // At least the header and the name: the list must stay walkable.
    auto length = ParseUnsigned(*length_text, 0xFFFF);
    // The forced length may disagree with the data that is really there, but never goes below the
    // fixed part of a GUID HOB, nor above what the 16-bit field holds.
    if (!length || *length < sizeof(EFI_HOB_GUID_TYPE)) {
      return Refusal{"HOBLENGTH is 24..65535: " + std::string(*length_text)};
    }
    hob.raw_length = static_cast<uint16_t>(*length);
  }
  return hob;
}

// SERVICE[=STATUS] common to both fault forms; `rest` is what followed the
// first ':' of SERVICE (nullopt when there was none).
Refusable<FaultRule> ParseFaultHead(std::string_view text, std::optional<std::string_view> *rest) {
  // Cuts the status off at '=' first, then the service at ':'. "LocateProtocol:2=OUT_OF_RESOURCES"
  // gives that status, the service LocateProtocol and a `rest` of "2". What `rest` means is left
  // to the caller: a call number for --fail, a GUID for --fail-guid.
  FaultRule rule;
  auto [rule_text, status_text] = SplitAt(text, '=');
  // Without "=STATUS" the rule keeps the status FaultRule starts with. An '=' with nothing after
  // it still goes through ParseStatus.
  if (status_text) {
    auto status = ParseStatus(*status_text);
    if (!status) {
      return Refusal{"unknown status: " + std::string(*status_text)};
    }
    rule.status = *status;
  }
  auto [service, after] = SplitAt(rule_text, ':');
  if (service.empty()) {
    return Refusal{"no service named"};
  }
  // A misspelt service would otherwise make a rule that no call ever matches, and the run would
  // look as if the fault had been survived.
  if (!IsServiceName(service)) {
    return Refusal{"no boot or runtime service is called " + std::string(service)};
  }
  // A fault is delivered as the service's return value, so a service without one has nothing to
  // carry it.
  if (!ServiceReturnsStatus(service)) {
    return Refusal{std::string(service) + " returns no status and cannot fail"};
  }
  rule.service = service;
  *rest = after;
  return rule;
}

// Number(min, max, range): a number as ParseUnsigned reads it, min..max.
// CLI11's own conversion (and so CLI::Range) takes "-1" for an unsigned
// option as 2^64 - 1 and lets an overflow wrap; this transformer refuses
// both and hands CLI11 the value in decimal.
CLI::Validator Number(uint64_t min, uint64_t max, std::string range) {
  // The lambda captures by value because the validator is kept in the option and runs during the
  // parse, long after this call has returned.
  return CLI::Validator(
      [min, max, range](std::string &text) -> std::string {
        auto value = ParseUnsigned(text);
        if (!value) {
          return "takes a number " + range + ": " + text;
        }
        if (*value < min || *value > max) {
          return text + " is out of range " + range;
        }
        // The rewritten text is what CLI11 converts: "0x0B" becomes "11". This is why such options
        // use transform() and not check(), which is for tests that leave the text alone.
        text = std::to_string(*value);
        return {};
      },
      range);
}

// A check by one of the grammars above; the value is converted after parsing.
template <typename T>
CLI::Validator Checked(Grammar<T> grammar) {
  // The grammar's result is dropped and only its reason is kept; an empty string is CLI11's sign
  // for accepted. The text stays unchanged, so Convert can run the same grammar on it again.
  return CLI::Validator(
      [grammar](std::string &text) {
        Refusable<T> parsed = grammar(text);
        return parsed ? std::string() : parsed.error;
      },
      "");
}

// Compares the text itself, before any conversion, so another spelling of the same number is
// refused.
CLI::Validator OneOf(std::string first, std::string second, std::string what) {
  return CLI::Validator(
      [=](std::string &text) { return text == first || text == second ? std::string() : what + ": " + text; }, "");
}

// The phase options, in the order they are listed by --help.
const std::pair<PhaseKind, const char *> kPhaseOptions[] = {
    {PhaseKind::PeerWrites, "--peer-writes"},           {PhaseKind::DxeSmmReadyToLock, "--ready-to-lock"},
    {PhaseKind::SmmReadyToLock, "--smm-ready-to-lock"}, {PhaseKind::SmmExitBootServices, "--smm-exit-boot-services"},
    {PhaseKind::SmmLegacyBoot, "--smm-legacy-boot"},    {PhaseKind::S3Resume, "--s3-resume"},
};

// Values that are converted once CLI11 has checked the whole line.
struct Staged {
  // Has to be set here because Convert reads the clock without asking whether the option was
  // given; "real" is then the answer for a command line that says nothing.
  std::string clock = "real";
  std::string pirq_routes;
  std::string debug_config;
  uint64_t debug_preset = 0;
  std::vector<std::string> debug_level_hobs;
  std::vector<std::string> faults;
  std::vector<std::string> guid_faults;
  std::vector<std::string> writes;
  std::vector<std::string> peer_writes;
  // One entry for each phase option declared, not for each use. ConvertPhases looks up here what
  // kind of step an option met on the command line stands for.
  std::vector<std::pair<CLI::Option *, PhaseKind>> phase_options;
  uint64_t tsc_table = 0;
  // The options belong to the CLI::App, so these pointers are good only while it lives. Their
  // count() tells an option that was given from one left out, which the value alone cannot:
  // --tsc-table 0 is a real request.
  CLI::Option *tsc_hz = nullptr;
  CLI::Option *tsc_table_option = nullptr;
  CLI::Option *pirq_routes_option = nullptr;
  CLI::Option *debug_config_option = nullptr;
  CLI::Option *debug_preset_option = nullptr;
  std::string mmcfg_base;
  std::string mmcfg_table;
  CLI::Option *mmcfg_base_option = nullptr;
  CLI::Option *mmcfg_table_option = nullptr;
  CLI::Option *soak_option = nullptr;
  CLI::Option *soak_every_option = nullptr;
};

// --help within 80 columns. CLI11 puts each text on one line however long it
// is; this layout wraps the options' descriptions, the program's and the
// footer at spaces, an option's description beside its name or, when the
// name leaves no room, on the lines below it. Groups are one blank line
// apart.
class HelpLayout : public CLI::Formatter {
 public:
  static constexpr size_t kWidth = 80;
  // Where descriptions start: most names with their value form, range and
  // default fit before it.
  static constexpr size_t kColumn = 34;

  // efi-run has no subcommands: every mode is the one page.
  std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode /*mode*/) const override {
    // Puts the page together from the overrides below and CLI11's own usage and positional parts,
    // one section per group in the order get_groups gives them.
    std::string out = make_description(app) + make_usage(app, name) + make_positionals(app);
    for (const std::string &group : app->get_groups()) {
      std::vector<const CLI::Option *> options =
          app->get_options([&group](const CLI::Option *option) { return option->get_group() == group; });
      // IMAGE has been printed by make_positionals already and would appear a second time in its
      // group.
      std::erase_if(options, [](const CLI::Option *option) { return option->get_positional(); });
      // An unnamed group is CLI11's way to hide options, and a group emptied by the step above
      // would print a bare heading.
      if (!group.empty() && !options.empty()) {
        out += make_group(group, false, options);
      }
    }
    return out + "\n" + make_footer(app);
  }

  std::string make_description(const CLI::App *app) const override {
    return Wrapped(app->get_description(), "", "") + "\n";
  }

  std::string make_footer(const CLI::App *app) const override { return Wrapped(app->get_footer(), "", ""); }

  std::string make_option(const CLI::Option *option, bool is_positional) const override {
    // The name column holds two leading spaces, the names and the value form with its default, so
    // all of these count against kColumn.
    const std::string name = "  " + make_option_name(option, is_positional) + make_option_opts(option);
    const std::string indent(kColumn, ' ');
    // Two spaces at least between a name and its description.
    if (name.size() + 2 <= kColumn) {
      // A name of up to 32 columns is padded to 34 and shares its line with the description; one
      // of 33 takes the other path and gets a line to itself.
      return Wrapped(make_option_desc(option), name + std::string(kColumn - name.size(), ' '), indent);
    }
    return name + "\n" + Wrapped(make_option_desc(option), indent, indent);
  }

 private:
  // Each line of `text` filled up to kWidth columns: the first behind
  // `first`, the others and the lines each continues on behind `rest`.
  static std::string Wrapped(const std::string &text, const std::string &first, const std::string &rest) {
    // Takes the text apart at newlines, then each piece into words at spaces, and fills lines
    // greedily. `line` always holds its prefix already, so the width test needs no separate count
    // for the indent.
    std::string out;
    std::string_view remaining = text;
    bool first_line = true;
    // The `first_line` test makes the body run once even for empty text, so an option without a
    // description still gets its name printed.
    while (!remaining.empty() || first_line) {
      const size_t end = remaining.find('\n');
      std::string_view paragraph = remaining.substr(0, end);
      remaining = end == std::string_view::npos ? std::string_view() : remaining.substr(end + 1);
      // For an empty or all-blank line the search gives npos; the minimum turns that into the
      // line's length, which keeps the substr calls below in range.
      const size_t spaces = std::min(paragraph.find_first_not_of(' '), paragraph.size());
      // An indented line is an item ("  4 the image ..."): it continues under its second word.
      const size_t item = spaces == 0 ? 0 : std::min(paragraph.find(' ', spaces), paragraph.size()) + 1;
      // In "  4 the image" the first word starts at 2 and the space after it is at 3, so `item` is
      // 4 and continued lines start under "the". An unindented line has 0 and continues at `rest`.
      const std::string hanging = rest + std::string(item, ' ');
      std::string line = first_line ? first : rest;
      first_line = false;
      // The item's own indent is copied as it stands, because the word loop starts after it.
      line += paragraph.substr(0, spaces);
      bool line_has_word = false;
      for (std::string_view words = paragraph.substr(spaces); !words.empty();) {
        const size_t word_end = words.find(' ');
        const std::string_view word = words.substr(0, word_end);
        words = word_end == std::string_view::npos ? std::string_view() : words.substr(word_end + 1);
        // The added 1 is the space before the word, so a line may be exactly 80 wide. A word too
        // long for a line is put down anyway once the line has no other word; breaking before it
        // again would gain nothing.
        if (line_has_word && line.size() + 1 + word.size() > kWidth) {
          out += line + "\n";
          line = hanging;
          line_has_word = false;
        }
        line += (line_has_word ? " " : "") + std::string(word);
        line_has_word = true;
      }
      // A name or a blank line carries no trailing spaces.
      out += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    }
    return out;
  }
};

// A repeatable option: each occurrence takes exactly one value, so the
// image path after it is never swallowed.
CLI::Option *Repeatable(CLI::Option *option) { return option->expected(1)->allow_extra_args(false)->take_all(); }

// Declares every option with its check, help text and group. CLI11 keeps references to the fields
// it is given and writes to them during the parse, so `options` and `staged` must outlive `app`'s
// use and must not be moved meanwhile. The order of declaration is the order in --help.
void Declare(CLI::App &app, RunnerOptions &options, Staged &staged) {
  PlatformConfig &platform = options.platform;
  app.description(
      "Loads a PE32+ x64 boot-service driver into an emulated platform, starts it, then uses its legacy interrupt "
      "protocol as a consumer would.");
  // The layout wraps each line; an indented one continues under its second word.
  app.footer(
      "STATUS is a name (OUT_OF_RESOURCES, EFI_DEVICE_ERROR, ...) or a number; services are named as in the boot "
      "and runtime services tables (InstallMultipleProtocolInterfaces, LocateProtocol, ...).\n"
      "\n"
      "exit status:\n"
      "  0 started and answered\n"
      "  1 not a loadable image\n"
      "  2 bad command line\n"
      "  3 image faulted, did not return or made a system call (or a call the boundary refuses)\n"
      "  4 the image or a protocol call returned an error, or an S3 phase step failed (a peer write refused, a "
      "resume that replayed nothing)\n"
      "  5 (--soak) the process's memory, mappings or descriptors grew");
  app.formatter(std::make_shared<HelpLayout>());
  // As a shell user expects of a repeated option: the last one counts.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // Required here so that the usage line shows it as such; ParseRunnerOptions lifts that for its
  // own parse.
  app.add_option("IMAGE", options.image_path,
                 "the driver image (LegacyInterrupt.efi), or a firmware volume or file of drivers (.fv, .ffs)")
      ->required()
      ->type_name("");

  const std::string platform_group = "platform";
  // default_str sets only the text --help shows. The value in force without the option is the one
  // the PlatformConfig field starts with, so the two have to be changed together. The same holds
  // for the defaults below.
  app.add_option("--lpc-id", platform.lpc_device_id, "LPC device identifier at 0:31.0 offset 2")
      ->type_name("ID")
      ->transform(Number(0, 0xFFFF, "0..0xFFFF"))
      ->default_str(HexUpper(kDefaultLpcDeviceId, 4))
      ->group(platform_group);
  // The option pointer is kept so that Convert touches the routes only when they were given and
  // otherwise leaves the platform's own in place.
  staged.pirq_routes_option =
      app.add_option("--pirq-routes", staged.pirq_routes, "the eight routing bytes PIRQA..H in hex")
          ->type_name("B,...")
          ->check(Checked(Grammar<std::array<uint8_t, kPirqCount>>(ParsePirqRoutes)))
          ->default_str(PirqRoutesText(kDefaultPirqRoutes))
          ->group(platform_group);
  // The field says that the thing is present, so the flag has to clear it; a plain bound flag
  // would set it to true.
  app.add_flag_callback(
         "--no-hob-list", [&platform] { platform.hob_list = false; }, "publish no HOB list")
      ->group(platform_group);
  app.add_flag_callback(
         "--no-status-code", [&platform] { platform.status_code_protocol = false; },
         "install no status code protocol (the image's reports are lost)")
      ->group(platform_group);
  // The major number is in the upper 16 bits and the minor in the lower: 0x00020046 is 2 and 70,
  // which is 2.70.
  app.add_option("--table-revision", platform.system_table_revision, "system table revision (2.70 by default)")
      ->type_name("REV")
      ->transform(Number(0, UINT32_MAX, "0..0xFFFFFFFF"))
      ->default_str("0x00020046")
      ->group(platform_group);
  app.add_option("--trace-control", platform.trace_control,
                 "the byte the firmware's register-access trace reads from port 0x81 on every call")
      ->type_name("BYTE")
      ->transform(Number(0, 0xFF, "0..0xFF"))
      ->default_str("0x00")
      ->group(platform_group);
  app.add_flag_callback(
         "--serial-stuck", [&platform] { platform.serial_stuck = true; },
         "the serial port's transmitter never reports empty (a UART held in reset)")
      ->group(platform_group);
  staged.mmcfg_base_option =
      app.add_option("--mmcfg-base", staged.mmcfg_base,
                     "the segment map setting starts filled, as a platform module stores it (eight segments, "
                     "segment 0 at ADDR), and the board decodes segment 0's configuration space at ADDR too "
                     "(a multiple of 256 MiB below 4 GiB, clear of the PCR window and of the DXE core's memory at "
                     "0x40000000)")
          ->type_name("ADDR")
          ->check(Checked(Grammar<uint64_t>(ParseMmcfgBase)))
          ->group(platform_group);
  // Both options fill the same setting, so CLI11 refuses them together and Convert never has to
  // choose between them.
  staged.mmcfg_table_option =
      app.add_option("--mmcfg-table", staged.mmcfg_table,
                     "the segment map setting's content at start, as 1 to 272 two-digit hex bytes (the setting "
                     "keeps that many); the board decodes only at 0x80000000")
          ->type_name("HEX")
          ->check(Checked(Grammar<std::vector<uint8_t>>(ParseMmcfgTable)))
          ->excludes(staged.mmcfg_base_option)
          ->group(platform_group);
  // The pointer is kept for --fault-sweep, which is declared much later and excludes this option
  // and the next.
  CLI::Option *fail_option =
      Repeatable(app.add_option("--fail", staged.faults,
                                "the N-th call (default the first) of a boot or runtime service fails (repeatable)"))
          ->type_name("SERVICE[:N][=STATUS]")
          ->check(Checked(Grammar<FaultRule>(ParseFaultRule)))
          ->group(platform_group);
  CLI::Option *fail_guid_option =
      Repeatable(app.add_option(
                     "--fail-guid", staged.guid_faults,
                     std::string("every call of SERVICE naming GUID fails; GUID as ") + kGuidForms + " (repeatable)"))
          ->type_name("SERVICE:GUID[=STATUS]")
          ->check(Checked(Grammar<FaultRule>(ParseGuidFaultRule)))
          ->group(platform_group);

  const std::string debug_group = "debug level";
  // Throw replaces the default of taking the last occurrence: giving the variable twice is an
  // error and not a silent choice.
  staged.debug_config_option =
      app.add_option("--debug-config", staged.debug_config,
                     "the DebugMessageConfig variable (attributes NV|BS|RT) as 1 to 64 two-digit hex bytes, "
                     "separated by commas, spaces or nothing; bytes short of 22 count as zero")
          ->type_name("BYTES")
          ->check(Checked(Grammar<std::vector<uint8_t>>(ParseDebugConfig)))
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
          ->group(debug_group);
  // This writes the same variable as --debug-config. With both allowed, Convert would add two
  // variables of one name and GUID.
  staged.debug_preset_option = app.add_option("--debug-preset", staged.debug_preset,
                                              "the same variable as a 22-byte preset record: byte 0 = N, byte 4 = 0")
                                   ->type_name("N")
                                   ->transform(Number(0, 0xFF, "0..255"))
                                   ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                                   ->excludes(staged.debug_config_option)
                                   ->group(debug_group);
  Repeatable(app.add_option("--debug-level-hob", staged.debug_level_hobs,
                            "add a DebugMessageConfig GUID HOB holding the u32 LEVEL and 4 zero bytes (HobLength 32); "
                            "HOBLENGTH (24..65535) gives it that raw HobLength instead (repeatable)"))
      ->type_name("LEVEL[:HOBLENGTH]")
      ->check(Checked(Grammar<GuidHob>(ParseDebugLevelHob)))
      ->group(debug_group);
  app.add_flag_callback(
         "--variables-not-ready", [&platform] { platform.variables_not_ready = true; },
         "the variable service answers NOT_AVAILABLE_YET to every call (the image falls back on the HOB)")
      ->group(debug_group);
  app.add_flag_callback(
         "--no-variable-service", [&platform] { platform.variable_service = false; },
         "no variable service: GetVariable answers UNSUPPORTED")
      ->group(debug_group);

  const std::string time_group = "time and the ACPI PM timer";
  // Kept as text and turned into a ClockKind by Convert, since the check only guarantees that it
  // is one of the two words.
  app.add_option("--clock", staged.clock,
                 "the host's clock and TSC (the image's rdtsc runs natively), or a deterministic virtual clock "
                 "(port access 1000 ns, rdtsc 20 ns, pause 10 ns; the image's rdtsc is trapped and reads it)")
      ->type_name("real|virtual")
      ->check(OneOf("real", "virtual", "takes real or virtual"))
      ->default_str("real")
      ->group(time_group);
  // Bound directly, so the rate is stored whichever clock is chosen. That it needs the virtual one
  // can only be tested after the whole line is read, as --clock may follow it.
  staged.tsc_hz = app.add_option("--tsc-hz", platform.tsc_hz, "the virtual clock's TSC rate; needs --clock virtual")
                      ->type_name("HZ")
                      ->transform(Number(1, UINT64_MAX, "1..2^64-1"))
                      ->default_str(std::to_string(VirtualClock::kDefaultTscHz))
                      ->group(time_group);
  // The words are compared as written: 24 is accepted, 0x18 is not, although the number is the
  // same.
  app.add_option("--pm-timer-bits", platform.pm_timer_bits, "width of the ACPI PM timer counter")
      ->type_name("24|32")
      ->check(OneOf("24", "32", "takes 24 or 32"))
      ->default_str("24")
      ->group(time_group);
  app.add_option("--pm-timer-offset", platform.pm_timer_offset,
                 "PM timer counter value at the start, e.g. just before a 24-bit wrap")
      ->type_name("N")
      ->transform(Number(0, UINT32_MAX, "0..0xFFFFFFFF"))
      ->default_str("0")
      ->group(time_group);
  app.add_flag_callback(
         "--pm-timer-frozen", [&platform] { platform.pm_timer_frozen = true; }, "the PM timer never advances")
      ->group(time_group);
  app.add_flag_callback(
         "--acpi-decoding-off", [&platform] { platform.acpi_decoding = false; },
         "LPC 0:31.0 offset 0x44 bit 7 starts clear: the ACPI block, timer included, is not decoded until the "
         "image enables it")
      ->group(time_group);
  // The low two bits of N do not move the timer: for 0x1803 the formula gives 0x1800 + 8, so it
  // answers at 0x1808.
  app.add_option("--acpi-base", platform.acpi_base,
                 "ACPI I/O base at PMC 0:31.2 offset 0x40, and at 0:31.0 offset 0x40 while decoding is on; the "
                 "timer answers at (N & ~3) + 8")
      ->type_name("N")
      ->transform(Number(0, 0xFFFF, "0..0xFFFF"))
      ->default_str(HexUpper(kDefaultAcpiBase, 4))
      ->group(time_group);
  // Zero is a permitted rate here, unlike for --tsc-hz, so that a record holding no usable
  // frequency can be put in the table.
  staged.tsc_table_option =
      app.add_option("--tsc-table", staged.tsc_table,
                     "a TSC frequency record of HZ is already in the configuration table, as an earlier image would "
                     "leave it")
          ->type_name("HZ")
          ->transform(Number(0, UINT64_MAX, "0..2^64-1"))
          ->group(time_group);

  const std::string image_group = "image and consumer";
  app.add_option("--instances", options.instances, "load and start the image N times, as separate instances")
      ->type_name("N")
      ->transform(Number(1, kMaxInstances, "1..16"))
      ->default_str("1")
      ->group(image_group);
  Repeatable(app.add_option("--write-pirq", staged.writes,
                            "after reading the routes, write VALUE (0..255) to PIRQ N (0..7), then read them again "
                            "(repeatable)"))
      ->type_name("N=VALUE")
      ->check(Checked(Grammar<PirqWrite>(ParsePirqWrite)))
      ->group(image_group);
  // The default shown is read from the options passed in, so it follows the field's initial value
  // without a second constant.
  app.add_option("--timeout", options.timeout_ms,
                 "stop image code that does not return within MS milliseconds (0: no limit)")
      ->type_name("MS")
      ->transform(Number(0, UINT32_MAX, "0..4294967295"))
      ->default_str(std::to_string(options.timeout_ms))
      ->group(image_group);
  app.add_flag("--raw", options.raw, "also print every status code record's bytes")->group(image_group);

  const std::string soak_group = "soak";
  // The lower bound of 1 lets soak_rounds > 0 serve as the test for a soak in ParseRunnerOptions.
  staged.soak_option =
      app.add_option("--soak", options.soak_rounds,
                     "start and shut down the image N times, the platform reset and the image rewound each time, then "
                     "N times with its install failing; print the process's memory, mappings and descriptors and "
                     "whether they grow")
          ->type_name("N")
          ->transform(Number(1, kMaxSoakRounds, "1..10000000"))
          ->group(soak_group);
  // Has the same upper bound as --soak, but the two are compared with each other only after the
  // parse, when both are known.
  staged.soak_every_option =
      app.add_option("--soak-every", options.soak_every, "sample the process after every K-th soak round")
          ->type_name("K")
          ->transform(Number(1, kMaxSoakRounds, "1..10000000"))
          ->default_str(std::to_string(kDefaultSoakEvery))
          ->group(soak_group);

  // Each phase step may be given more than once; they run in the order given.
  const std::string phase_group = "S3 boot script phases (after the images started, in the order given)";
  // This phase takes a value, so it is declared apart from the flags below. Its texts gather in
  // `peer_writes` in the order given, and ConvertPhases relies on that order to pair them with
  // their steps.
  staged.phase_options.emplace_back(
      Repeatable(app.add_option("--peer-writes", staged.peer_writes,
                                "a peer driver records these memory writes in the shared boot script table, WIDTH "
                                "in bytes (1, 2, 4, 8); refused after --ready-to-lock (repeatable)"))
          ->type_name("ADDR:WIDTH=VALUE,...")
          ->check(Checked(Grammar<std::vector<PeerWrite>>(ParsePeerWrites)))
          ->group(phase_group),
      PhaseKind::PeerWrites);
  // Only the kind and the help are written here. The option's name is looked up in kPhaseOptions,
  // so the name that PhaseName reports is the one the user typed.
  const struct {
    PhaseKind kind;
    const char *help;
  } flags[] = {
      {PhaseKind::DxeSmmReadyToLock, "install the DXE SMM ready-to-lock protocol: the table is closed and saved"},
      {PhaseKind::SmmReadyToLock, "install the SMM ready-to-lock protocol inside SMM"},
      {PhaseKind::SmmExitBootServices, "install the SMM exit-boot-services protocol (runtime reached)"},
      {PhaseKind::SmmLegacyBoot, "install the SMM legacy-boot protocol (runtime reached)"},
      {PhaseKind::S3Resume,
       "sleep (the recorded registers lose their values) and resume: the lock boxes are restored in place, the "
       "table replayed"},
  };
  for (const auto &flag : flags) {
    // Stays null if the kind has no entry in kPhaseOptions, so a kind added to `flags` needs one
    // there as well.
    const char *name = nullptr;
    for (const auto &[kind, option] : kPhaseOptions) {
      if (kind == flag.kind) {
        name = option;
      }
    }
    // These flags are bound to no variable; that and how often they were given is read from the
    // parse order alone.
    staged.phase_options.emplace_back(
        app.add_flag(name, flag.help)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->group(phase_group),
        flag.kind);
  }
  app.add_flag("--lock-box-log", options.lock_box_log,
               "print every message the lock box handler was sent, with its answer, and the first bytes of each lock "
               "box, as lock-box: lines")
      ->group(image_group);
  app.add_flag("--trace", options.trace,
               "print the device model's access log, one line per access, after the consumer's lines")
      ->group(image_group);
  // The sweep makes its own faults, one session each, on the platform the
  // other options describe.
  app.add_flag("--fault-sweep", options.fault_sweep,
               "run the image's session once per service call it makes, that call failed with each error status "
               "its service may answer; print the table and a summary (exit status 0 only when every outcome is "
               "as the image's design gives)")
      ->excludes(fail_option)
      ->excludes(fail_guid_option)
      ->group(image_group);

  // Applications, as a shell starts them once the drivers are in place.
  Repeatable(app.add_option("--app", options.apps,
                            "after the driver, the phases and the consumer, load and start this UEFI application "
                            "(subsystem 10), whether or not the driver started; what it writes on ConOut or StdErr "
                            "is shown as conout: lines (repeatable, in order)"))
      ->type_name("PATH")
      ->group(image_group);
  // Declared last, the flag is listed after the image group's options, not
  // alone in a group of its own.
  app.set_help_flag();
  app.set_help_flag("-h,--help", "print this help and exit")->group(image_group);
}

// The phase steps in the order of the command line; `order` is the options
// as CLI11 met them, one entry per occurrence.
void ConvertPhases(const Staged &staged, const std::vector<CLI::Option *> &order, RunnerOptions &options) {
  // Counts the --peer-writes met so far. For "--peer-writes A --ready-to-lock --peer-writes B" the
  // steps are writes A, the lock, then writes B, with the index going from 0 to 1 to 2.
  size_t next_peer_writes = 0;
  for (CLI::Option *option : order) {
    for (const auto &[declared, kind] : staged.phase_options) {
      if (option != declared) {
        // `order` holds every option of the line, not just phases; one that matches no declared
        // phase passes through the inner loop without adding a step.
        continue;
      }
      PhaseStep step{kind, {}};
      if (kind == PhaseKind::PeerWrites) {
        // The values were taken in the same order.
        step.writes = *ParsePeerWrites(staged.peer_writes[next_peer_writes++]);
      }
      options.phases.push_back(std::move(step));
    }
  }
}

// The checked values into the options (every grammar already accepted them).
void Convert(const Staged &staged, RunnerOptions &options) {
  // Runs after a successful parse and dereferences each grammar's result without testing it. That
  // holds only while an option's check and its conversion here use the same function, so the two
  // must be changed together.
  PlatformConfig &platform = options.platform;
  platform.clock = staged.clock == "virtual" ? ClockKind::Virtual : ClockKind::Real;
  // Left unset without the option, so that no record at all differs from a record of 0 Hz.
  if (staged.tsc_table_option->count() > 0) {
    platform.tsc_table = staged.tsc_table;
  }
  if (staged.pirq_routes_option->count() > 0) {
    SetPirqRoutes(platform, *ParsePirqRoutes(staged.pirq_routes));
  }
  if (staged.debug_config_option->count() > 0) {
    platform.variables.push_back({kDebugMessageConfigName, gDebugMessageConfigGuid, kDebugMessageConfigAttributes,
                                  *ParseDebugConfig(staged.debug_config)});
  }
  // Builds the full-size variable with zeros everywhere but the level: --debug-preset 3 gives a
  // record whose level byte is 3. The cast loses nothing, as the option's range ends at 0xFF.
  if (staged.debug_preset_option->count() > 0) {
    std::vector<uint8_t> bytes(kDebugMessageConfigSize, 0);
    bytes[kDebugPresetLevelByte] = static_cast<uint8_t>(staged.debug_preset);
    bytes[kDebugFormByte] = 0;  // the preset form
    platform.variables.push_back(
        {kDebugMessageConfigName, gDebugMessageConfigGuid, kDebugMessageConfigAttributes, std::move(bytes)});
  }
  // Sets two things that belong together: the table tells the image where segment 0 is, and the
  // alias makes the board answer there. With the table alone the image would be sent to an address
  // nothing decodes.
  if (staged.mmcfg_base_option->count() > 0) {
    const uint64_t base = *ParseMmcfgBase(staged.mmcfg_base);
    platform.mmcfg_table = FilledSegmentMap(base);
    platform.ecam_alias = base;
  }
  // Only the table changes and ecam_alias is left alone, so an address written in these bytes does
  // not move what the board decodes.
  if (staged.mmcfg_table_option->count() > 0) {
    platform.mmcfg_table = *ParseMmcfgTable(staged.mmcfg_table);
  }
  for (const std::string &text : staged.debug_level_hobs) {
    platform.guid_hobs.push_back(*ParseDebugLevelHob(text));
  }
  // All --fail rules come before all --fail-guid rules, however the two were mixed on the command
  // line; within each kind the given order is kept.
  for (const std::string &text : staged.faults) {
    options.faults.push_back(*ParseFaultRule(text));
  }
  for (const std::string &text : staged.guid_faults) {
    options.faults.push_back(*ParseGuidFaultRule(text));
  }
  for (const std::string &text : staged.writes) {
    options.writes.push_back(*ParsePirqWrite(text));
  }
}

}  // namespace

// Makes the setting's bytes with every template segment marked valid but only segment 0 given an
// address. The result has the setting's full size, and the copy needs that size to be no smaller
// than MMCFG_TABLE.
std::vector<uint8_t> FilledSegmentMap(uint64_t base) {
  // Zeroing the whole table leaves the other segments' base addresses at 0 and makes any field not
  // set below come out the same each time.
  MMCFG_TABLE map{};
  map.Header.Signature = MMCFG_TABLE_SIGNATURE;
  map.Header.Length = sizeof(MMCFG_TABLE);
  map.Header.Revision = 1;
  map.Header.SegMax = MMCFG_TEMPLATE_SEGMENT_COUNT;
  // One bit for each segment from bit 0 up: with eight segments, (1 << 8) - 1 is 0xFF.
  map.Header.ValidSegMap = (1u << MMCFG_TEMPLATE_SEGMENT_COUNT) - 1;
  for (UINT32 segment = 0; segment < MMCFG_TEMPLATE_SEGMENT_COUNT; segment++) {
    map.Segment[segment].SegmentNumber = static_cast<UINT16>(segment);
    map.Segment[segment].StartBus = 0;
    // The bus range is inclusive, so 0 to 0xFF covers all 256 buses of the segment.
    map.Segment[segment].EndBus = 0xFF;
  }
  map.Segment[0].BaseAddress = base;
  std::vector<uint8_t> bytes(kMmcfgTableEntrySize, 0);
  std::memcpy(bytes.data(), &map, sizeof(map));
  return bytes;
}

// Aligned, below 4 GiB, clear of the PCR window and of the DXE core's
// memory arena (both fixed in every run). The null page is never mappable.
std::optional<std::string> MmcfgBaseNotDecodable(uint64_t base, std::string_view shown) {
  // Treats both ranges as half open, so windows that only touch do not overlap. Testing the start
  // of `base` alone would not do: a 256 MiB window at 0xF0000000 runs up to 4 GiB and so takes in
  // 0xFD000000.
  const auto overlaps = [base](uint64_t start, uint64_t size) {
    return base < start + size && start < base + kEcamSize;
  };
  if (base % kMmcfgBaseAlignment != 0) {
    return std::string(shown) + " is not a multiple of 256 MiB (0x10000000)";
  }
  // Tested before the overlaps, because a base below this limit cannot make base + kEcamSize wrap
  // around 64 bits and slip past them.
  if (base >= kMmcfgBaseLimit) {
    return std::string(shown) + " is not below 4 GiB";
  }
  if (overlaps(kPcrBase, kPcrSize)) {
    return std::string(shown) + " overlaps the PCR window at 0xFD000000";
  }
  if (overlaps(Memory::kLowArenaBase, Memory::kLowArenaSize)) {
    return std::string(shown) + " overlaps the DXE core's memory at 0x40000000";
  }
  // Zero is a multiple of everything and below the limit, so the earlier tests let it through and
  // it needs one of its own.
  if (base == 0) {
    return std::string("0 overlaps the null page, which no process can map");
  }
  return std::nullopt;
}

// Asks about the process as it is now, so the answer can change between runs and even during one.
// It is therefore no part of the option's grammar, and nullopt means only that nothing is mapped
// there at the moment of the call.
std::optional<std::string> MmcfgBaseInTheWay(uint64_t base) {
  const std::optional<std::string> line = MappingInTheWay(base, base + kEcamSize);
  if (!line) {
    return std::nullopt;
  }
  return HexUpper(base) + " overlaps this process's memory (" + *line + ")";
}

// A rule with a GUID applies to every call that names it, and its `nth` is not used; a rule
// without one hits a single call by number. The rules are handed over in list order.
void ArmFaultRules(Platform &platform, const std::vector<FaultRule> &rules) {
  for (const FaultRule &rule : rules) {
    if (rule.guid) {
      platform.Dxe().Faults().FailCallsWithGuid(rule.service, *rule.guid, rule.status);
    } else {
      platform.Dxe().Faults().FailNthCall(rule.service, rule.nth, rule.status);
    }
  }
}

// Gives the option's name without its dashes: skipping two characters of "--s3-resume" leaves
// "s3-resume". A kind missing from the table gives "?" and not an error.
std::string PhaseName(PhaseKind kind) {
  for (const auto &[declared, option] : kPhaseOptions) {
    if (declared == kind) {
      return option + 2;
    }
  }
  return "?";
}

// Reads the items one by one and gives up at the first bad one, so a refusal names that item and
// no partial list is returned. "0x1000:4=0x12,0x2000:1=0xFF" gives two writes with width codes 2
// and 0.
Refusable<std::vector<PeerWrite>> ParsePeerWrites(std::string_view text) {
  std::vector<PeerWrite> writes;
  std::optional<std::string_view> rest = text;
  while (rest) {
    auto [item, after] = SplitAt(*rest, ',');
    rest = after;
    const auto [address_text, tail] = SplitAt(item, ':');
    const auto [width_text, value_text] =
        tail ? SplitAt(*tail, '=') : std::pair(std::string_view(), std::optional<std::string_view>());
    // Without a ':' the pair above is filled with an empty width and no value, so this one test
    // covers both missing parts.
    if (!tail || !value_text) {
      return Refusal{"takes ADDR:WIDTH=VALUE[,...]: " + std::string(item)};
    }
    const auto address = ParseUnsigned(address_text);
    const auto width = ParseUnsigned(width_text, 8);
    if (!address) {
      return Refusal{"takes an address: " + std::string(address_text)};
    }
    // The limit of 8 given to ParseUnsigned still lets 0, 3, 5, 6 and 7 through; they are refused
    // here.
    if (!width || (*width != 1 && *width != 2 && *width != 4 && *width != 8)) {
      return Refusal{"WIDTH is 1, 2, 4 or 8 bytes: " + std::string(width_text)};
    }
    // The width is known to be valid by now, so it can set the largest value allowed. A value too
    // wide for its write is refused, not cut down.
    const auto value = ParseUnsigned(*value_text, WidthMask(static_cast<uint32_t>(*width)));
    if (!value) {
      return Refusal{"VALUE is a number of " + std::to_string(*width) + " bytes: " + std::string(*value_text)};
    }
    // The stored code is the power of two and not the byte count: 1, 2, 4 and 8 bytes become 0, 1,
    // 2 and 3.
    const uint32_t code = *width == 1 ? 0 : *width == 2 ? 1 : *width == 4 ? 2 : 3;
    writes.push_back({*address, code, *value});
  }
  return writes;
}

// The names are tried first; anything else has to be a written GUID, and nullopt means it was
// neither.
std::optional<EFI_GUID> ParseGuidOrName(std::string_view text) {
  for (const auto &[name, guid] : kGuidNames) {
    if (text == name) {
      return *guid;
    }
  }
  return ParseGuid(text);
}

// The call number is optional: "LocateProtocol:3" fails the third call, while "LocateProtocol"
// keeps the number FaultRule starts with. A refusal from ParseFaultHead is passed on as it is.
Refusable<FaultRule> ParseFaultRule(std::string_view text) {
  std::optional<std::string_view> nth_text;
  Refusable<FaultRule> rule = ParseFaultHead(text, &nth_text);
  if (rule && nth_text) {
    auto nth = ParseUnsigned(*nth_text, UINT32_MAX);
    // Zero is refused because the first call is number 1, so a rule for call 0 would never take
    // effect.
    if (!nth || *nth == 0) {
      return Refusal{"N counts calls from 1: " + std::string(*nth_text)};
    }
    rule->nth = *nth;
  }
  return rule;
}

// Here the part after ':' is a GUID and has to be there, since without it there would be nothing
// to match. A missing and an unreadable GUID get the same message.
Refusable<FaultRule> ParseGuidFaultRule(std::string_view text) {
  std::optional<std::string_view> guid_text;
  Refusable<FaultRule> rule = ParseFaultHead(text, &guid_text);
  if (!rule) {
    return rule;
  }
  auto guid = guid_text ? ParseGuidOrName(*guid_text) : std::nullopt;
  if (!guid) {
    return Refusal{std::string("takes SERVICE:GUID[=STATUS], GUID as ") + kGuidForms};
  }
  rule->guid = *guid;
  return rule;
}

// Works in a fixed order: declare, parse, convert, test the options against each other, and only
// then answer --help. Each failure returns at once, so the user is told of one problem at a time.
Refusable<RunnerOptions> ParseRunnerOptions(const std::vector<std::string> &args) {
  RunnerOptions options;
  Staged staged;
  CLI::App app("", "efi-run");
  Declare(app, options, staged);
  // The command line is checked whole, --help or not: CLI11's own help flag
  // would stop at --help and let an unknown option after it pass. So --help
  // is read as a plain flag here, and IMAGE is asked for only without it.
  bool help = false;
  // Removes the help flag Declare added, which frees its names for the plain flag on the next
  // line; CLI11 does not allow two options with one name.
  app.set_help_flag();
  app.add_flag("-h,--help", help);
  CLI::Option *image = app.get_option("IMAGE");
  image->required(false);
  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError &e) {
    // An option that does not exist is named, whatever CLI11 found wrong
    // first: IMAGE missing after it, or it as an argument not expected.
    for (const std::string &arg : app.remaining()) {
      // A lone "-" is not taken for an option, and the first argument that does look like one is
      // the one named.
      if (arg.size() > 1 && arg[0] == '-') {
        return Refusal{std::string(kUnknownOption) + arg};
      }
    }
    return Refusal{e.what()};
  }
  // Replaces the required() test that was switched off above, now that it is known whether help
  // was asked for.
  if (!help && image->count() == 0) {
    return Refusal{"IMAGE is required"};
  }
  // The conversions have to follow the parse, and the tests below need their results: the clock
  // kind and the list of phases are empty or default until now.
  Convert(staged, options);
  ConvertPhases(staged, app.parse_order(), options);
  if (staged.tsc_hz->count() > 0 && options.platform.clock != ClockKind::Virtual) {
    // The real clock's TSC is the host's; a rate for it would be silently ignored.
    return Refusal{"--tsc-hz sets the virtual clock's rate: add --clock virtual"};
  }
  // Asks whether the option was given and not what it holds, because soak_every has a default and
  // is set in every run.
  if (staged.soak_every_option->count() > 0 && staged.soak_option->count() == 0) {
    return Refusal{"--soak-every samples a soak: add --soak N"};
  }
  // With --soak-every 100, 199 rounds give 199 / 2 = 99, which is less than 100 and refused; 200
  // give 100 and pass. The default interval counts too, so a short soak needs --soak-every
  // lowered.
  if (options.soak_rounds > 0 && options.soak_rounds / 2 < options.soak_every) {
    // The first sample is the warm-up's; growth needs a second one to be seen.
    return Refusal{"--soak N takes two samples at least: N of twice --soak-every (" +
                   std::to_string(options.soak_every) + ") or more"};
  }
  if (options.soak_rounds > 0 && (options.trace || options.raw || !options.phases.empty())) {
    // A soak prints only its table: a log or a phase report per round would bury it.
    return Refusal{"--soak runs quietly: it takes no --trace, --raw or phase steps"};
  }
  // Comes after all the tests, so --help beside a mistake reports the mistake. Fresh options are
  // returned so that nothing else from the line reaches a caller that wants only the help.
  if (help) {
    RunnerOptions help_only;
    help_only.help = true;
    return help_only;
  }
  return options;
}

// Recognises the unknown option by the start of the text, so the reason must begin with
// kUnknownOption exactly. "unknown option --foo" is printed without the hint, other reasons get "
// (try --help)" added.
std::string UsageRefusalLine(std::string_view error) {
  // An unknown option is the whole story: the option to drop or correct.
  const bool unknown_option = error.substr(0, kUnknownOption.size()) == kUnknownOption;
  return "efi-run: " + std::string(error) + (unknown_option ? "" : " (try --help)");
}

// Declares everything on options made only for this call, so the defaults shown are the built-in
// ones whatever was parsed before. The changes ParseRunnerOptions makes are absent here, so
// -h,--help is listed with its text and IMAGE appears as required.
std::string RunnerUsage() {
  RunnerOptions options;
  Staged staged;
  CLI::App app("", "efi-run");
  Declare(app, options, staged);
  return app.help();
}

}  // namespace emu
