// Signal message bodies: the types this client acts on, the constructor of outgoing bodies and
// the strict encode/decode helpers around the generated lite messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "signalexchange.pb.h"

namespace sivex::signal {

// The agent text every body carries.
inline constexpr std::string_view kAgentVersion = "sivex-rs/0.2.40";
// The payload of a liveness probe.
inline constexpr std::string_view kProbePayload = "liveness";

// Values of Body.type this client uses; every other value is ignored on receipt.
enum class BodyType : std::int32_t { Offer = 0, Answer = 1, Candidate = 2, Probe = 5 };

// type, payload and port set, agent version "sivex-rs/0.2.40", every optional field absent.
signalexchange::Body new_signal_body(std::int32_t type, std::string payload, std::uint16_t port);
inline signalexchange::Body new_signal_body(BodyType type, std::string payload, std::uint16_t port) {
    return new_signal_body(static_cast<std::int32_t>(type), std::move(payload), port);
}

std::string encode(const google::protobuf::MessageLite& message);
// None for malformed input (invalid UTF-8 in a string field included).
std::optional<signalexchange::Body> decode_body(std::string_view bytes);
std::optional<signalexchange::EncryptedMessage> decode_envelope(std::string_view bytes);

}  // namespace sivex::signal
