// The network map read from a JSON file, afresh on every call.
#pragma once

#include <string>

#include <boost/asio/thread_pool.hpp>

#include "sivex/engine/source.hpp"

namespace sivex::engine {

class StaticSource final : public NetworkMapSource {
public:
    // The path exactly as given on the command line.
    explicit StaticSource(std::string path);
    ~StaticSource() override;

    // Reads the file on a background thread and parses it here. Yields only Io and
    // Parse errors. An abandoned call's read finishes in the background and its
    // result is dropped; the next call reads again.
    asio::awaitable<SourceResult> next_map() override;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    asio::thread_pool pool_{1};  // the blocking pool: file reads only
};

}  // namespace sivex::engine
