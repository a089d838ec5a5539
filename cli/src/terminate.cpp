// What the program prints when an exception escapes everything: the exception's own text.
// libstdc++'s default handler also names the exception's type, for which it links the whole C++
// demangler into the static router binary (about 50 KB of flash). Defining the handler here keeps
// that archive member, and the demangler only it uses, out of the link.
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
    static bool again = false;  // a throw while printing ends here at once
    if (!again) {
        again = true;
        if (std::exception_ptr e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                std::fprintf(stderr, "terminate called after throwing: %s\n", x.what());
            } catch (...) {
                std::fputs("terminate called after throwing a non-standard exception\n", stderr);
            }
        } else {
            std::fputs("terminate called without an active exception\n", stderr);
        }
    }
    std::abort();
}

}  // namespace __gnu_cxx
