// The last line of a program's main: nothing in the program is meant to
// throw, but should an exception still escape, the user gets one error line
// and status 1 instead of an abort.
#pragma once

#include <exception>
#include <ostream>

namespace kestrova {

// Returns what `body` returns; if it throws, writes "unexpected failure: "
// and the exception's text (or "unexpected failure" alone for a throw of
// something that is not a std::exception) as one line on `err`, and
// returns 1.
template <class Body>
int LastResort(std::ostream& err, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    err << "unexpected failure: " << e.what() << "\n";
  } catch (...) {
    err << "unexpected failure\n";
  }
  err.flush();
  return 1;
}

}  // namespace kestrova
