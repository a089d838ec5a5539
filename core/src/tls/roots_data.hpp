// The generated root certificate data (see cmake/gen_roots.cmake).
#pragma once

#include <cstddef>
#include <string_view>

namespace sivex::tls::detail {

extern const std::size_t kPublicRootCount;
extern const std::size_t kTestRootCount;
std::string_view public_roots_der();
std::string_view test_roots_der();

}  // namespace sivex::tls::detail
