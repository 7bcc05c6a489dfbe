// RunCaught: the one place where an exception from a resource failure
// (memory, threads) becomes an error value. Operations that may allocate a
// lot or start threads on behalf of a client (a set operation with many
// peers, a timer handler) run inside it, so that the failure refuses that
// one operation and the thread that ran it keeps going, instead of the
// exception ending the process.
//
// Thread-safety: stateless.
#pragma once

#include <exception>
#include <new>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace tervane {

// RunCaught runs f (returning Error) and returns its result, or an error
// "<what>: out of memory" / "<what>: <exception text>" when f throws.
template <typename F>
Error RunCaught(std::string_view what, F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return Errorf("{}: out of memory", what);
  } catch (const std::exception& e) {
    return Errorf("{}: {}", what, e.what());
  } catch (...) {
    return Errorf("{}: unknown failure", what);
  }
}

}  // namespace tervane
