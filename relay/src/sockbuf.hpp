// Socket buffers large enough for bursts of datagrams.
#pragma once

namespace sivex::relay {

inline constexpr int kBurstBufferBytes = 4 * 1024 * 1024;

struct BufferSizes {
    int receive = 0;
    int send = 0;
};

// Asks for kBurstBufferBytes each way (past the sysctl ceiling when privileged); returns what the
// kernel granted.
BufferSizes grow_socket_buffers(int fd);

}  // namespace sivex::relay
