#include "Harness/Runner/ImageSweep.h"

#include <cstdio>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/StatusNames.h"

namespace emu {

namespace {
sweep::TargetCall FromImageCall(const ImageCall &call) {
  return {call.Returned(), call.Returned() ? std::string() : call.guard.description, call.status};
}
}  // namespace

ImageTarget::ImageTarget(std::string image_path, std::chrono::milliseconds timeout)
    : path_(std::move(image_path)), timeout_(timeout) {}

ImageTarget::~ImageTarget() = default;

bool ImageTarget::Attach(Platform &platform, std::string *error) {
  if (host_ != nullptr) {
    host_->Reset();  // parked on this platform, reset since: the image as loaded, at the same base
  } else {
    host_ = std::make_unique<ImageHost>(platform);
    host_->SetTimeout(timeout_);
    image_ = host_->Load(path_, error);
    if (image_ == nullptr) {
      host_.reset();  // nothing to keep
      return false;
    }
  }
  guard_.emplace();  // the guard's set-up once for the session's calls
  return true;
}

sweep::TargetCall ImageTarget::Start() { return FromImageCall(host_->Start(*image_)); }

sweep::TargetCall ImageTarget::Call(const std::function<EFI_STATUS()> &body) {
  return FromImageCall(host_->Call(body));
}

void ImageTarget::Detach() {
  guard_.reset();
  image_ = nullptr;
  host_.reset();
}

void ImageTarget::Park() {
  guard_.reset();
  if (host_ != nullptr) {
    host_->Park();
  }
}

namespace {

// "call 27 InstallMultipleProtocolInterfaces:2 start-up 31CE593D-...", the
// step preceded by the name of the path when an opening failure leads there.
std::string DescribeCall(const sweep::SweptCall &call, const std::string &path) {
  std::string text = "call " + std::to_string(call.index) + " " + call.service + ":" + std::to_string(call.nth) + " ";
  if (!path.empty()) {
    text += path + " ";
  }
  text += sweep::StepName(call.step);
  if (call.guid) {
    text += " " + FormatGuid(*call.guid);
  }
  return text;
}

}  // namespace

std::vector<std::string> DescribeSweep(const sweep::SweepReport &report) {
  std::vector<std::string> lines;
  if (!report.error.empty()) {
    lines.push_back("sweep: no sweep: " + report.error);
    return lines;
  }
  for (const sweep::PathReport &path : report.paths) {
    if (path.opening) {
      lines.push_back("sweep: path " + path.name + ": " + DescribeCall(*path.opening, "") + " answers " +
                      StatusText(path.opening_status) + " in each of its runs");
    }
    if (!path.error.empty()) {
      lines.push_back("sweep: path " + path.name + ": UNEXPECTED: " + path.error);
    }
  }
  auto label = [&](const std::string &name) {
    for (const sweep::PathReport &path : report.paths) {
      if (path.name == name && path.opening) {
        return name;
      }
    }
    return std::string();
  };
  for (const sweep::CaseOutcome &outcome : report.cases) {
    lines.push_back("sweep: " + DescribeCall(outcome.call, label(outcome.path)) + ": " + StatusText(outcome.status) +
                    ": " + (outcome.expected ? "expected: " : "UNEXPECTED: ") + outcome.seen);
  }
  std::string summary = "sweep: ";
  size_t cases = 0;
  for (const sweep::PathReport &path : report.paths) {
    summary += path.name + ": " + std::to_string(path.calls_recorded) + " calls recorded, " +
               std::to_string(path.calls_swept) + " with a status swept, " + std::to_string(path.cases) + " cases; ";
    cases += path.cases;
  }
  char tail[96];
  std::snprintf(tail, sizeof(tail), "%zu cases (calls x statuses), %zu unexpected, in %.2f s", cases, report.unexpected,
                std::chrono::duration<double>(report.duration).count());
  lines.push_back(summary + tail);
  return lines;
}

}  // namespace emu
