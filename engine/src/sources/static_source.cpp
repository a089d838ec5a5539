// StaticSource: file reads on a one-thread pool, results handed back to the
// engine's executor through a per-call slot that an abandoned call leaves behind.
#include "sivex/engine/static_source.hpp"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sivex/core/file.hpp"

namespace sivex::engine {

namespace {

struct ReadSlot {
    explicit ReadSlot(asio::any_io_executor ex) : done(std::move(ex), asio::steady_timer::time_point::max()) {}
    std::optional<Result<std::string>> result;
    asio::steady_timer done;  // an event: cancel() says the result is there
};

}  // namespace

StaticSource::StaticSource(std::string path) : path_(std::move(path)) {}

StaticSource::~StaticSource() { pool_.join(); }

asio::awaitable<SourceResult> StaticSource::next_map() {
    auto executor = co_await asio::this_coro::executor;
    auto slot = std::make_shared<ReadSlot>(executor);
    // The read keeps the engine's io_context busy until its result is back, so an
    // abandoned read never posts into a context that has already gone.
    auto tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    asio::post(pool_, [slot, executor = std::move(tracked), path = path_]() mutable {
        Result<std::string> r = fail(Error("background task failed"));
        try {
            r = read_file(path);
        } catch (...) {
        }
        // Back on the engine's thread; the slot outlives an abandoned call. It is
        // moved along, so this thread never holds the last reference to its timer.
        asio::post(executor, [slot = std::move(slot), r = std::move(r)]() mutable {
            slot->result = std::move(r);
            slot->done.cancel();
        });
    });
    while (!slot->result) {
        slot->done.expires_at(asio::steady_timer::time_point::max());
        co_await slot->done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!*slot->result) co_return std::unexpected(SourceError::io(std::move(slot->result->error())));
    auto map = parse_network_map(**slot->result);
    if (!map) co_return std::unexpected(SourceError::parse(std::move(map.error())));
    co_return std::move(*map);
}

}  // namespace sivex::engine
