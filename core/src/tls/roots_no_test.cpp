// Release builds: no test root beside the public set.
#include "roots_data.hpp"

namespace sivex::tls::detail {

const std::size_t kTestRootCount = 0;
std::string_view test_roots_der() { return {}; }

}  // namespace sivex::tls::detail
