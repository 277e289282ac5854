#include "Emulator/Runner/FaultSweep.h"

#include <cstdio>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/StatusNames.h"

namespace emu {

namespace {
// The status is copied even when the call did not return, and then it is just ImageCall's initial
// EFI_SUCCESS. The first field has to be checked before the status means anything.
sweep::TargetCall FromImageCall(const ImageCall &call) {
  return {call.Returned(), call.Returned() ? std::string() : call.guard.description, call.status};
}
}  // namespace

ImageSweepTarget::ImageSweepTarget(std::string image_path, std::chrono::milliseconds timeout)
    : path_(std::move(image_path)), timeout_(timeout) {}

ImageSweepTarget::~ImageSweepTarget() = default;

// After a failed load the new host stays in place until Detach or the next Attach replaces it.
bool ImageSweepTarget::Attach(Platform &platform, std::string *error) {
  host_ = std::make_unique<ImageHost>(platform);
  host_->SetTimeout(timeout_);
  image_ = host_->Load(path_, error);
  return image_ != nullptr;
}

sweep::TargetCall ImageSweepTarget::Start() { return FromImageCall(host_->Start(*image_)); }

sweep::TargetCall ImageSweepTarget::Call(const std::function<EFI_STATUS()> &body) {
  return FromImageCall(host_->Call(body));
}

// The image belongs to the host, so the raw pointer is cleared before its owner is destroyed.
void ImageSweepTarget::Detach() {
  image_ = nullptr;
  host_.reset();
}

std::vector<std::string> DescribeSweep(const sweep::SweepReport &report) {
  std::vector<std::string> lines;
  if (!report.error.empty()) {
    lines.push_back("sweep: no sweep: " + report.error);
    return lines;
  }
  for (const sweep::CaseOutcome &outcome : report.cases) {
    const sweep::SweptCall &call = outcome.call;
    std::string line = "sweep: call " + std::to_string(call.index) + " " + call.service + ":" +
                       std::to_string(call.nth) + " " + sweep::StepName(call.step);
    if (call.guid) {
      line += " " + FormatGuid(*call.guid);
    }
    line +=
        ": " + StatusText(outcome.status) + ": " + (outcome.expected ? "expected: " : "UNEXPECTED: ") + outcome.seen;
    lines.push_back(std::move(line));
  }
  char summary[192];
  std::snprintf(summary, sizeof(summary),
                "sweep: %zu calls recorded, %zu with a status swept, %zu cases (calls x statuses), %zu unexpected, "
                "in %.2f s",
                report.calls_recorded, report.calls_swept, report.cases.size(), report.unexpected,
                std::chrono::duration<double>(report.duration).count());
  lines.push_back(summary);
  return lines;
}

}  // namespace emu
