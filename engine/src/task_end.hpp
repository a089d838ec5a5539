// How a task ended, as its completion handler sees the exception.
#pragma once

#include <exception>

namespace sivex::engine {

// The exception that tells why: a race whose sides all ended in one gives its first side's.
std::exception_ptr first_cause(const std::exception_ptr& e);
// Whether the task's own stop ended it (a cancelled wait), which is neither success nor failure.
bool is_cancellation(const std::exception_ptr& e);

}  // namespace sivex::engine
