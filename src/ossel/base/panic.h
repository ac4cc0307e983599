// Panic: the exception for broken internal invariants.
//
// Expected failures travel as values (std::expected); a Panic means the library itself is
// wrong. It is thrown, never caught inside the core, and the Python boundary turns it into
// ossel_renderers.PanicException. The process never aborts on bad input.
#pragma once

#include <stdexcept>
#include <string>

namespace ossel {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// Stops the current call with a fixed message.
[[noreturn]] void panic(const std::string& message);

}  // namespace ossel
