// Commands whose subsystems have not landed yet. Each moves to its own file
// (and out of this one) when it is built.
#include "commands.hpp"

namespace sivex::cli {

boost::asio::awaitable<Result<void>> cmd_login(std::string, LoginCmd) {
    co_return fail("login is not built yet");
}

}  // namespace sivex::cli
