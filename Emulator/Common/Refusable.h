// The answer of a step that can refuse, with the reason when it did.
//
// A refusal is a one-line reason, written where the refusal is found and
// passed up unchanged: it is the line the user sees. So a function that can
// refuse returns its answer and its reason together, and the caller cannot
// take the one without being able to see the other.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace emu {

// The reason a function refused, on its way into a Refusable:
// `return Refusal{"no service named"};`.
struct Refusal {
  std::string error;
};

template <typename T>
struct Refusable {
  std::optional<T> answer;  // set on success
  std::string error;        // one-line reason on refusal, empty on success

  Refusable(T value) : answer(std::move(value)) {}
  Refusable(Refusal refusal) : error(std::move(refusal.error)) {}
  explicit operator bool() const { return answer.has_value(); }
  // The answer, as std::optional gives it: only after checking.
  T &operator*() { return *answer; }
  const T &operator*() const { return *answer; }
  T *operator->() { return &*answer; }
  const T *operator->() const { return &*answer; }
};

}  // namespace emu
