// What the kernel holds for a TCP socket of this process, read from /proc/net/tcp by the
// socket's inode: for a listener the connections waiting to be accepted, for a connection the
// bytes sent but not acknowledged and those received but not read. Tests prove the order of
// events on loopback with it. getsockopt(TCP_INFO) and the queue ioctls would tell the same,
// but user-mode emulation of another CPU (the router build's unit tests) answers TCP_INFO with
// 4 bytes; the table is the kernel's own text there too.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace sivex::probe {

struct TcpQueues {
    unsigned long tx = 0;  // a listener: 0; a connection: sent, not yet acknowledged
    unsigned long rx = 0;  // a listener: connections waiting to be accepted; a connection: unread
};

inline std::optional<TcpQueues> tcp_queues(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        std::istringstream in(line);
        std::string sl, local, remote, st_, queues, timer, retr, uid, timeout;
        unsigned long inode = 0;
        if (!(in >> sl >> local >> remote >> st_ >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        if (inode != static_cast<unsigned long>(st.st_ino)) continue;
        TcpQueues q;
        if (std::sscanf(queues.c_str(), "%lx:%lx", &q.tx, &q.rx) != 2) return std::nullopt;
        return q;
    }
    return std::nullopt;
}

// Connections waiting in a listener's queue, not yet accepted; ~0 when the table lacks it.
inline unsigned long accept_queue(int listener_fd) {
    const auto q = tcp_queues(listener_fd);
    return q ? q->rx : ~0ul;
}

// Whether the peer has acknowledged all that was sent on the connection: it is in the peer's
// receive queue.
inline bool delivered(int fd) {
    const auto q = tcp_queues(fd);
    return q && q->tx == 0;
}

}  // namespace sivex::probe
