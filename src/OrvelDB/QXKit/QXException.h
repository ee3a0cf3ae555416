// Stack traces of caught exceptions (the exception extension group).
//
// A C++ exception carries no call stack, so exceptions that want one derive
// from QXStackTraceCarrier (QXTracedError captures the stack where it is
// made). logStackTrace writes what the exception offers to the system log.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

class QXStackTraceCarrier {
  public:
    virtual ~QXStackTraceCarrier() = default;
    // Symbolised frames, innermost first; empty when not available.
    virtual std::vector<std::string> callStackSymbols() const { return {}; }
    // Raw return addresses, innermost first; empty when not available.
    virtual std::vector<void*> callStackReturnAddresses() const { return {}; }
    // A stack-trace text of addresses separated by two spaces; "" when none.
    virtual std::string stackTraceString() const { return {}; }
};

// A runtime error that records the call stack where it was constructed.
class QXTracedError : public std::runtime_error, public QXStackTraceCarrier {
  public:
    explicit QXTracedError(const std::string& what);
    std::vector<std::string> callStackSymbols() const override;
    std::vector<void*> callStackReturnAddresses() const override { return frames_; }

  private:
    std::vector<void*> frames_;
};

namespace QXException {

// Writes the exception's call stack to the system log, on the calling
// thread (blocks while addr2line runs):
// - symbols offered: "stack trace (10.6):" then one "stack: <symbol>" each;
// - else addresses (return addresses, or the stack-trace text split at two
//   spaces): "stack trace:\n<symbolised text>" through addr2line;
// - else "No stack trace available.".
void logStackTrace(const std::exception& exception);

// The same for a carrier that is not a std::exception.
void logStackTrace(const QXStackTraceCarrier& carrier);

}  // namespace QXException
