// Burst-sized socket buffers: the forcing options first (they pass the sysctl ceiling for root),
// then the ordinary ones.
#include "sockbuf.hpp"

#include <sys/socket.h>

namespace sivex::relay {
namespace {

int grow(int fd, int force_opt, int opt) {
    int want = kBurstBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, force_opt, &want, sizeof want) != 0)
        ::setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want);
    int got = 0;
    socklen_t len = sizeof got;
    ::getsockopt(fd, SOL_SOCKET, opt, &got, &len);
    return got;
}

}  // namespace

BufferSizes grow_socket_buffers(int fd) {
    return {grow(fd, SO_RCVBUFFORCE, SO_RCVBUF), grow(fd, SO_SNDBUFFORCE, SO_SNDBUF)};
}

}  // namespace sivex::relay
