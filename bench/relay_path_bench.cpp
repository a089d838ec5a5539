// The relayed datagram path end to end on loopback: a UDP sender playing WireGuard -> its peer
// proxy -> the relay client -> a minimal TLS WebSocket echo relay -> back down the same way. In the
// same run, a plain UDP echo and two plain TLS echoes over loopback give the limits: one with
// OpenSSL as the client, one with our TLS stream as the client, so the path's ratio to the first
// splits into what the TLS library costs and what our own path costs. Reports datagrams per
// second, Mbit/s, the ratio to the OpenSSL TLS echo, the negotiated cipher suite, heap
// allocations per datagram on the client's thread (steady state), the proxy's granted socket
// buffers and peak resident memory.
//
//   relay_path_bench [SECONDS_PER_RUN]        (default 2)
//
// Needs `openssl` on PATH (it makes a throw-away certificate).
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sivex/core/tls.hpp"
#include "sivex/relay/client.hpp"
#include "sivex/relay/ws.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace sivex::relay;

// ---- allocation hook: counts operator new on threads that opt in ----
namespace {
// Only the relay client's I/O thread sets this flag, so allocations made on the sender, relay,
// echo and sampler threads are not counted.
thread_local bool t_counting = false;
// Shared by every thread that counts. Relaxed ordering is enough because the sampler only needs
// the running total before and after the measured window, not any ordering against other memory.
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

// Replaces the global allocator for the whole program, so allocations made with new inside the
// libraries are counted too. A zero-byte request becomes a 1-byte malloc so it still returns a
// distinct non-null pointer, and a failed malloc throws as the standard requires.
void* operator new(std::size_t n) {
    if (t_counting) g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the scalar form so array allocations are counted the same way.
void* operator new[](std::size_t n) { return operator new(n); }
// Every delete form calls free because every new form above got its memory from malloc. The sized
// forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The UDP sender refills to this many datagrams, and both TLS echoes write this many messages
// before they settle into one-in, one-out.
constexpr std::size_t kWindow = 64;  // datagrams in flight
// Asked as the WireGuard-side socket's receive buffer so a whole window of echoes can queue
// without drops. The kernel may grant less.
constexpr int kBurst = 4 * 1024 * 1024;
// Peer key text under which the proxy is registered and then looked up again. It is used only as
// an opaque identifier.
constexpr std::string_view kPeer = "YmVuY2htYXJrIHBlZXIga2V5IHRleHQgMDEyMzQ1Njc=";

// Reads the high-water mark of resident memory from the "VmHWM:" line, parsing the number after
// its 6-character prefix. Returns -1 if the line is absent.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Pki {
    std::string dir, cert, key;
};

Pki make_pki() {
    char tmpl[] = "/tmp/relay-bench-XXXXXX";
    Pki p{mkdtemp(tmpl), {}, {}};
    p.cert = p.dir + "/cert.pem";
    p.key = p.dir + "/key.pem";
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} 2>/dev/null",
        p.key, p.cert);
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "openssl failed\n");
        std::exit(1);
    }
    return p;
}

// Returns the whole file as a string, or an empty string when it cannot be opened.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Server side of both the plain TLS echo and the minimal relay, so every TLS path is measured
// against the same certificate.
ssl::context server_context(const Pki& pki) {
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain_file(pki.cert);
    ctx.use_private_key_file(pki.key, ssl::context::pem);
    return ctx;
}

// dps is echoed datagrams per second over the measured window. For example, 100,000 dps at 1,400
// bytes gives 100000 × 1400 × 8 / 1e6 = 1,120 Mbit/s.
struct Result {
    double dps = 0;
    std::size_t size = 0;
    std::string suite;
    double mbps() const { return dps * static_cast<double>(size) * 8 / 1e6; }
};

// WireGuard's part: keeps kWindow datagrams in flight to `to` and counts the echoes for `seconds`.
Result udp_sender(udp::socket& s, udp::endpoint to, std::size_t size, double seconds) {
    // The 100 ms receive timeout makes recv return -1 when echoes stall, which is the signal to
    // resend a window.
    std::vector<std::uint8_t> out(size, 0x42), in(2048);
    timeval tv{0, 100000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto refill = [&] {
        for (std::size_t i = 0; i < kWindow; ++i) s.send_to(asio::buffer(out), to);
    };
    refill();
    // Warm-up, then the measured run.
    std::uint64_t received = 0;
    // The loop first runs 300 ms unmeasured with end at the maximum time point. At warm_end it
    // zeroes the count and sets the real end, so secs below excludes the warm-up.
    auto warm_end = Clock::now() + std::chrono::milliseconds(300);
    auto start = Clock::now();
    bool measuring = false;
    auto end = Clock::time_point::max();
    while (Clock::now() < end) {
        if (!measuring && Clock::now() >= warm_end) {
            measuring = true;
            received = 0;
            start = Clock::now();
            end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        }
        // Each echo that arrives sends exactly one new datagram, keeping the number in flight
        // steady.
        ssize_t n = ::recv(s.native_handle(), in.data(), in.size(), 0);
        if (n < 0) {
            // Each timeout adds another kWindow datagrams, so echoes that were only late can leave
            // more than kWindow in flight.
            refill();  // losses: put the window back
            continue;
        }
        ++received;
        s.send_to(asio::buffer(out), to);
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(received) / secs, size, {}};
}

// ---- limit 1: plain UDP echo ----
Result plain_udp(std::size_t size, double seconds) {
    asio::io_context io;
    udp::socket echo(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::atomic<bool> stop{false};
    // The echo thread uses blocking recvfrom with a 100 ms timeout so it sees stop within about
    // 100 ms and join returns.
    std::thread t([&] {
        timeval tv{0, 100000};
        ::setsockopt(echo.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<std::uint8_t> buf(2048);
        sockaddr_storage from{};
        while (!stop) {
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(echo.native_handle(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) ::sendto(echo.native_handle(), buf.data(), n, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
    udp::socket sender(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    Result r = udp_sender(sender, echo.local_endpoint(), size, seconds);
    stop = true;
    t.join();
    return r;
}

// The TLS echo server both TLS limits talk to: sends back whatever arrives, one write per read.
void tls_echo_server(tcp::acceptor& acceptor, const Pki& pki) {
    // Serves exactly one connection. A failed handshake returns at once, and the echo loop ends
    // when the client closes, because read_some then reports an error.
    ssl::context ctx = server_context(pki);
    asio::io_context sio;
    tcp::socket sock(sio);
    acceptor.accept(sock);
    sock.set_option(tcp::no_delay(true));
    ssl::stream<tcp::socket> s(std::move(sock), ctx);
    boost::system::error_code ec;
    s.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (true) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        asio::write(s, asio::buffer(buf.data(), n), ec);
        if (ec) break;
    }
}

// ---- limit 2: plain TLS echo with OpenSSL as the client, one TLS write per message ----
Result plain_tls(const Pki& pki, std::size_t size, double seconds) {
    // The acceptor is bound before the server thread starts, so connect cannot race ahead of the
    // listen.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::thread t([&] { tls_echo_server(acceptor, pki); });
    ssl::context cctx(ssl::context::tls_client);
    tcp::socket sock(io);
    sock.connect(acceptor.local_endpoint());
    sock.set_option(tcp::no_delay(true));
    ssl::stream<tcp::socket> s(std::move(sock), cctx);
    s.handshake(ssl::stream_base::client);
    std::vector<std::uint8_t> out(size, 0x42), in(size);
    // Primes the window. After that, each read of exactly size bytes collects one echoed message
    // from the TCP stream however it was segmented, and one write replaces it.
    for (std::size_t i = 0; i < kWindow; ++i) asio::write(s, asio::buffer(out));
    auto warm_end = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < warm_end) {
        asio::read(s, asio::buffer(in));
        asio::write(s, asio::buffer(out));
    }
    std::uint64_t received = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        asio::read(s, asio::buffer(in));
        ++received;
        asio::write(s, asio::buffer(out));
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // The suite is read after the run because the run does not need it.
    std::string suite = SSL_get_cipher_name(s.native_handle());
    // Closing the socket makes the server's read_some fail, which ends its thread so join returns.
    s.lowest_layer().shutdown(tcp::socket::shutdown_both);
    s.lowest_layer().close();
    t.join();
    return {static_cast<double>(received) / secs, size, suite};
}

// ---- limit 3: the same TLS echo with our TLS stream as the client (the relay client's) ----
// One echoed message back, the next one out.
asio::awaitable<bool> exchange(sivex::tls::Stream& s, std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& msg) {
    // Loops until a full message has arrived because read_some may return only part of it. Returns
    // false on the first read or write error.
    std::size_t got = 0;
    while (got < in.size()) {
        auto [ec, n] = co_await s.read_some(asio::buffer(in.data() + got, in.size() - got));
        if (ec) co_return false;
        got += n;
    }
    auto [wec, wn] = co_await s.write(asio::buffer(msg));
    co_return !wec;
}

// On any failure it returns early, leaving out.dps at 0, so the printed ratio shows 0% rather than
// a partial rate.
asio::awaitable<void> seam_client(sivex::tls::Stream& s, std::size_t size, double seconds, Result& out) {
    std::vector<std::uint8_t> msg(size, 0x42), in(size);
    auto hec = co_await s.handshake();
    if (hec) {
        std::fprintf(stderr, "our TLS client: %s\n", sivex::tls::error_text(hec).c_str());
        co_return;
    }
    out.suite = s.cipher_suite();
    for (std::size_t i = 0; i < kWindow; ++i) {
        auto [ec, n] = co_await s.write(asio::buffer(msg));
        if (ec) co_return;
    }
    auto warm_end = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < warm_end) {
        bool ok = co_await exchange(s, in, msg);
        if (!ok) co_return;
    }
    std::uint64_t received = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        bool ok = co_await exchange(s, in, msg);
        if (!ok) co_return;
        ++received;
    }
    out.dps = static_cast<double>(received) / std::chrono::duration<double>(Clock::now() - start).count();
}

Result seam_tls(const Pki& pki, std::size_t size, double seconds) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::thread t([&] { tls_echo_server(acceptor, pki); });
    auto context = sivex::tls::Context::client();
    if (!context || (*context)->add_roots_pem(read_file(pki.cert)) != 1) {
        std::fprintf(stderr, "our TLS client: no context\n");
        std::exit(1);
    }
    tcp::socket sock(io);
    sock.connect(acceptor.local_endpoint());
    sock.set_option(tcp::no_delay(true));
    sivex::tls::Stream s(*context, std::move(sock));
    (void)s.set_server_name("127.0.0.1");
    Result r{0, size, {}};
    asio::co_spawn(io, seam_client(s, size, seconds, r), asio::detached);
    io.run();
    // Closing wakes the echo server's read so its thread can be joined.
    s.close();
    t.join();
    return r;
}

// ---- the minimal relay: upgrade, AuthResponse, then every Transport comes back from its
// destination peer ----
void echo_relay(tcp::acceptor& acceptor, const Pki& pki, std::atomic<bool>& stop, std::atomic<int>& fd) {
    ssl::context ctx = server_context(pki);
    asio::io_context sio;
    tcp::socket sock(sio);
    acceptor.accept(sock);
    sock.set_option(tcp::no_delay(true));
    // Published so relay_path can shut the socket down from another thread and unblock this
    // thread's blocking read_some.
    fd = sock.native_handle();
    ssl::stream<tcp::socket> s(std::move(sock), ctx);
    s.handshake(ssl::stream_base::server);
    std::string head;
    char c;
    // Reads the upgrade request one byte at a time so that no WebSocket frame bytes after the
    // blank line get consumed here.
    while (head.find("\r\n\r\n") == std::string::npos) {
        asio::read(s, asio::buffer(&c, 1));
        head += c;
    }
    asio::write(s, asio::buffer(std::string_view("HTTP/1.1 101 Switching Protocols\r\n\r\n")));
    std::vector<std::uint8_t> in(256 * 1024), out;
    out.reserve(256 * 1024);
    // have counts buffered bytes and pos walks through the complete frames. Any incomplete tail is
    // moved to the front after each read.
    std::size_t have = 0;
    bool authed = false;
    boost::system::error_code ec;
    while (!stop) {
        std::size_t n = s.read_some(asio::buffer(in.data() + have, in.size() - have), ec);
        if (ec) break;
        have += n;
        std::size_t pos = 0;
        out.clear();
        while (true) {
            FrameHeader h;
            // Stops at the first frame whose header or payload has not fully arrived and waits for
            // the next read.
            if (parse_frame_header(std::span(in.data() + pos, have - pos), h) != HeaderStatus::Complete) break;
            if (have - pos < h.header_len + h.payload_len) break;
            std::span<std::uint8_t> p(in.data() + pos + h.header_len, h.payload_len);
            if (h.masked) apply_mask(p, h.mask);
            pos += h.header_len + h.payload_len;
            // The first frame gets a fixed 4-byte reply. Every later frame's unmasked payload is
            // sent back with the same length.
            std::size_t len = !authed ? 4 : p.size();
            // Server frames are unmasked: 2 or 4 header bytes.
            out.push_back(0x82);
            // Below 126 the length fits in the second header byte. Otherwise the byte 126 is
            // followed by a 16-bit big-endian length, so a 1,400-byte payload gives 126, 0x05,
            // 0x78.
            if (len < 126) {
                out.push_back(static_cast<std::uint8_t>(len));
            } else {
                out.push_back(126);
                out.push_back(static_cast<std::uint8_t>(len >> 8));
                out.push_back(static_cast<std::uint8_t>(len));
            }
            if (!authed) {
                out.insert(out.end(), {0x01, 0x07, 'b', 'n'});
                authed = true;
            } else {
                out.insert(out.end(), p.begin(), p.end());  // 01 03, the destination id as source, data
            }
        }
        std::memmove(in.data(), in.data() + pos, have - pos);
        have -= pos;
        // All frames parsed from one read go back in a single write.
        if (!out.empty()) asio::write(s, asio::buffer(out), ec);
        if (ec) break;
    }
}

struct PathResult {
    Result r;
    double allocs_per_datagram = 0;
    int rcvbuf = 0, sndbuf = 0;
};

PathResult relay_path(const Pki& pki, std::size_t size, double seconds) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::atomic<bool> stop{false};
    std::atomic<int> relay_fd{-1};
    std::thread relay([&] { echo_relay(acceptor, pki, stop, relay_fd); });

    udp::socket wg(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    ::setsockopt(wg.native_handle(), SOL_SOCKET, SO_RCVBUF, &kBurst, sizeof kBurst);
    // The registry is given the WireGuard socket's port, so the proxy forwards relayed datagrams
    // to wg. ensure_peer_proxy returns the endpoint the sender aims at.
    auto registry = ProxyRegistry::create(io.get_executor(), wg.local_endpoint().port());
    auto proxy_ep = registry->ensure_peer_proxy(std::string(kPeer));
    auto proxy = registry->find(kPeer);
    ClientOptions options;
    options.own_key = "YmVuY2htYXJrIG93biBrZXkgdGV4dCAwMTIzNDU2Nzg5MA==";
    options.read_settings = [port = acceptor.local_endpoint().port()] {
        return RelayCredentials{fmt::format("rels://127.0.0.1:{}", port), "payload", ""};
    };
    options.registry = registry;
    options.extra_roots_pem_for_test = read_file(pki.cert);
    RelayClient client(io.get_executor(), options);
    asio::co_spawn(io, client.run(), asio::detached);
    while (!registry->relay_tx()) io.run_one();

    std::atomic<bool> client_stop{false};
    std::uint64_t allocs_before = 0, allocs_after = 0;
    std::thread client_thread([&] {
        t_counting = true;
        while (!client_stop) io.run_for(std::chrono::milliseconds(50));
        t_counting = false;
    });
    // The sender's measured window starts after its warm-up; sample the counter around it.
    Result r;
    std::thread sampler([&] {
        // The 300 ms sleep mirrors the sender's warm-up, so the two samples bracket the measured
        // window approximately.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        allocs_before = g_allocs.load();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        allocs_after = g_allocs.load();
    });
    r = udp_sender(wg, *proxy_ep, size, seconds);
    sampler.join();
    // Teardown order: stop the client thread first, then the relay flag, the registry and io.
    // Closing the acceptor and shutting down the relay's socket unblocks the relay thread so it
    // can be joined.
    client_stop = true;
    client_thread.join();
    stop = true;
    registry->stop();
    io.stop();
    acceptor.close();
    ::shutdown(relay_fd.load(), SHUT_RDWR);
    relay.join();
    PathResult out{r, 0, proxy->receive_buffer_bytes(), proxy->send_buffer_bytes()};
    // For example, 50,000 dps over 2 s gives 200,000 crossings. With 300,000 allocations counted,
    // that is 1.5 allocations per datagram.
    double datagrams = r.dps * seconds * 2;  // each echoed datagram crossed the client twice
    out.allocs_per_datagram = datagrams > 0 ? static_cast<double>(allocs_after - allocs_before) / datagrams : 0;
    return out;
}



}  // namespace

int main(int argc, char** argv) {
    // atof yields 0 for unparsable text, which then gives zero-length measured windows.
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    Pki pki = make_pki();
    std::printf("AES instructions used: %s\n", sivex::tls::aes_in_hardware() ? "yes" : "no");
    std::printf("%-22s %6s %12s %10s %8s %14s  %s\n", "path", "bytes", "datagrams/s", "Mbit/s", "vs TLS",
                "allocs/dgram", "suite");
    // For each size the four paths run one after another on fresh sockets. The percentages are
    // relative to the OpenSSL TLS echo's datagram rate.
    for (std::size_t size : {std::size_t{100}, std::size_t{1400}}) {
        Result udp = plain_udp(size, seconds);
        Result tls = plain_tls(pki, size, seconds);
        Result seam = seam_tls(pki, size, seconds);
        PathResult rel = relay_path(pki, size, seconds);
        std::printf("%-22s %6zu %12.0f %10.1f %8s %14s\n", "plain UDP echo", size, udp.dps, udp.mbps(), "", "");
        std::printf("%-22s %6zu %12.0f %10.1f %8s %14s  %s\n", "TLS echo, OpenSSL", size, tls.dps, tls.mbps(), "100%",
                    "", tls.suite.c_str());
        std::printf("%-22s %6zu %12.0f %10.1f %7.0f%% %14s  %s\n", "TLS echo, our stream", size, seam.dps, seam.mbps(),
                    100 * seam.dps / tls.dps, "", seam.suite.c_str());
        std::printf("%-22s %6zu %12.0f %10.1f %7.0f%% %14.4f\n", "proxy+relay client", size, rel.r.dps, rel.r.mbps(),
                    100 * rel.r.dps / tls.dps, rel.allocs_per_datagram);
        std::printf("  proxy socket buffers granted: receive %d, send %d bytes (4 MiB asked)\n", rel.rcvbuf, rel.sndbuf);
    }
    // The peak covers every run in the process, not one path.
    std::printf("peak resident memory: %ld KiB\n", peak_kib());
    std::system(fmt::format("rm -rf {}", pki.dir).c_str());
    return 0;
}
