/*
 * Builds errors that carry a standard code beside their text, and searches a chain of wrapped
 * errors for such a code.
 */
#include "base/error.h"

#include <cstring>

namespace halvane {

Error Error::system(const std::string& what, int errnum) {
  std::string text = what;
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text), std::error_code(errnum, std::generic_category()));
}

bool Error::is(std::errc condition) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Wrapping leaves the outer code empty, so the search goes on to the cause.
    if (e->code_ && e->code_ == condition) return true;
  }
  return false;
}

Error cancelledError() {
  return Error("context canceled", std::make_error_code(std::errc::operation_canceled));
}

Error timeoutError(std::string text) {
  return Error(std::move(text), std::make_error_code(std::errc::timed_out));
}

}  // namespace halvane
