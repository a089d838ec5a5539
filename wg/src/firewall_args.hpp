// Argument lists for the firewall's runs. GCC 12 miscompiles braced lists of
// strings inside co_await expressions ("array used as initializer"), so the
// firewall code builds them with this function instead.
#pragma once

#include <string>
#include <vector>

namespace sivex::wg::detail {

template <class... A>
std::vector<std::string> args(A&&... a) {
    std::vector<std::string> v;
    v.reserve(sizeof...(A));
    (v.emplace_back(std::forward<A>(a)), ...);
    return v;
}

}  // namespace sivex::wg::detail
