#pragma once
#include <string_view>

namespace sivex::ice::detail {

// The agent and its checklist log as one.
inline constexpr std::string_view kAgentTarget = "sivex_ice::agent";

}  // namespace sivex::ice::detail
