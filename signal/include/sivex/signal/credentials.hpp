// ICE credentials carried by Offers and Answers, drawn from the operating system's random source.
#pragma once

#include <cstddef>
#include <string>

namespace sivex::signal {

struct IceCredentials {
    std::string ufrag;  // 16 characters
    std::string pwd;    // 32 characters

    // The Offer and Answer payload: "{ufrag}:{pwd}".
    std::string payload() const { return ufrag + ':' + pwd; }
    friend bool operator==(const IceCredentials&, const IceCredentials&) = default;
};

// n characters (n at most 48) of A-Z, a-z, 0-9, each the alphabet's entry at a random byte mod 62.
std::string random_alphanumeric(std::size_t n);
// ufrag first, then pwd.
IceCredentials new_ice_credentials();

}  // namespace sivex::signal
