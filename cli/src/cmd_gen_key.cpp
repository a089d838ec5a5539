// gen-key: a fresh key pair on standard output; touches no file.
#include "commands.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/core/output.hpp"

namespace sivex::cli {

Result<void> cmd_gen_key() {
    KeyPair kp = generate_keypair();
    std::string priv = key_to_base64(kp.private_key);
    out::print("private: {}\npublic:  {}\n", priv, key_to_base64(kp.public_key));
    wipe(priv.data(), priv.size());
    return {};
}

}  // namespace sivex::cli
