// Display texts and causes of EngineError.
#include "sivex/engine/errors.hpp"

namespace sivex::engine {

// Each builder prefixes the message with its source and tags the error with its kind; the wg,
// source and host builders also keep the inner error as the cause.
Error engine_wg_error(const wg::CommandError& e) {
    Error inner = e.to_error();
    std::string text = "wireguard: " + inner.message();
    return Error(std::move(text), std::move(inner), kEngineWgKind);
}

Error engine_source_error(const SourceError& e) {
    return Error("source: " + e.text(), e.error(), kEngineSourceKind);
}

// A config error carries only its text, with no cause attached.
Error engine_config_error(std::string text) { return Error("config: " + text, kEngineConfigKind); }

Error engine_host_error(Error e) {
    std::string text = "host: " + e.message();
    return Error(std::move(text), std::move(e), kEngineHostKind);
}

}  // namespace sivex::engine
