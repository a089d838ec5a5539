// EngineError: the engine's own error, carried as a sivex::Error whose cause is
// the wrapped CommandError or SourceError.
#pragma once

#include <string>
#include <string_view>

#include "sivex/core/error.hpp"
#include "sivex/engine/source.hpp"
#include "sivex/wg/command.hpp"

namespace sivex::engine {

inline constexpr std::string_view kEngineWgKind = "engine.wg";
inline constexpr std::string_view kEngineSourceKind = "engine.source";
inline constexpr std::string_view kEngineConfigKind = "engine.config";
inline constexpr std::string_view kEngineHostKind = "engine.host";

// "wireguard: {}" around a host command's failure.
Error engine_wg_error(const wg::CommandError& e);
// "source: {}" around a source's failure.
Error engine_source_error(const SourceError& e);
// "config: {}", no cause.
Error engine_config_error(std::string text);
// "host: {}" around a reading of the host that failed.
Error engine_host_error(Error e);

}  // namespace sivex::engine
