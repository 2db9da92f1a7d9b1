// A stack of clean-up actions. Whoever makes a resource pushes the action
// that removes it; the actions run last-pushed first when the Undo goes out
// of scope, on every path.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace kestrova {

class Undo {
 public:
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() { RunAll(); }

  // An empty action is ignored, so an operation that made nothing may hand
  // back an empty function.
  void Push(std::function<void()> action) {
    if (action) actions_.push_back(std::move(action));
  }

  bool Empty() const { return actions_.empty(); }

  // Runs the actions now, last-pushed first, and forgets them.
  void RunAll() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      action();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace kestrova
