// The four kinds of SourceError and their display texts.
#include "sivex/engine/source.hpp"

namespace sivex::engine {

// The message gets an "io: " prefix, and the original error is kept as the cause, so both the
// display text and the chain carry it.
SourceError SourceError::io(Error io_error) {
    std::string text = "io: " + io_error.message();
    return SourceError(Kind::Io, Error(std::move(text), std::move(io_error), kSourceIoKind));
}

// This works like io but with a "parse: " prefix, so a caller can tell by the text alone which
// stage failed.
SourceError SourceError::parse(Error json_error) {
    std::string text = "parse: " + json_error.message();
    return SourceError(Kind::Parse, Error(std::move(text), std::move(json_error), kSourceParseKind));
}

SourceError SourceError::needs_login() {
    return SourceError(Kind::NeedsLogin, Error("authentication required", kSourceNeedsLoginKind));
}

SourceError SourceError::other(std::string text) {
    return SourceError(Kind::Other, Error(std::move(text), kSourceOtherKind));
}

// An error with no cause is reduced to its text. One with a cause keeps its message and that
// cause, but the error itself is not chained beneath, unlike in io and parse.
SourceError SourceError::other(Error error) {
    const Error* cause = error.cause();
    if (!cause) return other(error.message());
    return SourceError(Kind::Other, Error(error.message(), *cause, kSourceOtherKind));
}

}  // namespace sivex::engine
