// Building, encoding and decoding signal bodies.
#include "sivex/signal/messages.hpp"

namespace sivex::signal {

// Only four fields are set. The golden tests show that a type of 0 and a port of 0 are not written
// to the encoding.
signalexchange::Body new_signal_body(std::int32_t type, std::string payload, std::uint16_t port) {
    signalexchange::Body body;
    body.set_type(type);
    body.set_payload(std::move(payload));
    body.set_wg_listen_port(port);
    body.set_agent_version(std::string(kAgentVersion));
    return body;
}

// Serializes the message as it stands; nothing is checked or filled in first.
std::string encode(const google::protobuf::MessageLite& message) { return message.SerializeAsString(); }

std::optional<signalexchange::Body> decode_body(std::string_view bytes) {
    signalexchange::Body body;
    // The size is narrowed to int for the protobuf call. A failed parse becomes nullopt and never
    // a partially filled body.
    if (!body.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
    return body;
}

// The tests show that a field unknown to the envelope is skipped while the known fields are kept.
std::optional<signalexchange::EncryptedMessage> decode_envelope(std::string_view bytes) {
    signalexchange::EncryptedMessage m;
    if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
    return m;
}

}  // namespace sivex::signal
