// Fakes for the relay manager's seams: an in-process signal service (one stream, scripted
// refusals, echo of probes, failing Sends, connection tests) and a data path that records what
// it was asked.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <ostream>

#include "../src/relay_mgr/peer_offers.hpp"
#include "sivex/engine/data_path.hpp"
#include "sivex/engine/relay_mgr.hpp"
#include "sivex/engine/task_clock.hpp"
#include "sivex/mgmt/crypto.hpp"
#include "sivex/mgmt/grpc/event.hpp"
#include "sivex/signal/messages.hpp"

namespace sivex::engine {
// Failures name the phase.
inline void PrintTo(OfferPhase phase, std::ostream* os) { *os << to_string(phase); }
inline void PrintTo(OfferAction action, std::ostream* os) { *os << to_string(action); }
inline void PrintTo(const PeerOffer& p, std::ostream* os) {
    *os << "{" << to_string(p.phase) << " sent_terms=";
    if (p.sent_terms) {
        *os << *p.sent_terms;
    } else {
        *os << "-";
    }
    *os << " clears_active=" << p.clears_active_on_failure << " answered=" << p.answered
        << " for_lost_answer=" << p.for_lost_answer << " send=";
    if (p.send) {
        *os << p.send->ticket << "/" << p.send->stream;
    } else {
        *os << "-";
    }
    *os << " retry=";
    if (p.retry) {
        *os << p.retry->attempts << "@" << p.retry->next_at.time_since_epoch().count();
    } else {
        *os << "-";
    }
    *os << "}";
}
}  // namespace sivex::engine

namespace sivex::engine::test {

// What a hook throws on cue: a standard exception, a failed allocation, a value of no exception
// type, or the error a cancelled wait throws (which must not pass for our own stop).
enum class Throw { none, runtime_error, bad_alloc, int_value, operation_aborted };

inline void throw_as(Throw kind, const char* what) {
    switch (kind) {
        case Throw::none: return;
        case Throw::runtime_error: throw std::runtime_error(what);
        case Throw::bad_alloc: throw std::bad_alloc();
        case Throw::int_value: throw 42;
        case Throw::operation_aborted: throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

// Offers queued for or held by a sender.
inline std::size_t offers_in_flight(const PeerOffers& offers) {
    return offers.count(OfferPhase::queued) + offers.count(OfferPhase::sending);
}

using Clock = std::chrono::steady_clock;

struct SentMessage {
    std::string to;
    signalexchange::Body body;
    Clock::time_point at;
};

class FakeSignal;

class FakeStream final : public signal::IncomingStream {
public:
    explicit FakeStream(FakeSignal& fake) : fake_(fake) {}
    ~FakeStream() override;
    boost::asio::awaitable<signal::StreamItem> next() override;

private:
    FakeSignal& fake_;
};

class FakeSignal final : public signal::Signal {
public:
    FakeSignal(const boost::asio::any_io_executor& ex, KeyPair keys) : keys_(std::move(keys)), changed(ex) {}

    boost::asio::awaitable<Result<void>> send(WgKey recipient, signalexchange::Body body) override {
        if (throw_send) throw std::runtime_error("send blew up");
        const std::string to = key_to_base64(recipient);
        const std::size_t index = sent.size();
        sent.push_back({to, body, stamp()});
        const int waiting = ++unanswered[to];
        most_unanswered_to_one = std::max(most_unanswered_to_one, waiting);
        while (frozen) co_await changed.wait();
        --unanswered[to];
        if (fail_send || failing.contains(index))
            co_return fail(Error("Send RPC", Error("status: UNAVAILABLE")));
        // The service routes a probe back to our own stream.
        if (to == key_to_base64(keys_.public_key) && echo && stream_open) {
            signalexchange::EncryptedMessage m;
            m.set_key(to);
            m.set_remote_key(to);
            m.set_body("probe");
            deliver(m);
        }
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<std::unique_ptr<signal::IncomingStream>>> open_stream() override {
        opens.push_back(stamp());
        throw_as(std::exchange(throw_open, Throw::none), "open blew up");
        if (refuse_opens > 0) {
            --refuse_opens;
            co_return fail(Error("ConnectStream RPC", Error("status: UNAVAILABLE")));
        }
        stream_open = true;
        co_return std::unique_ptr<signal::IncomingStream>(std::make_unique<FakeStream>(*this));
    }

    const KeyPair& keys() const override { return keys_; }

    // A connection that does not answer the test closes, and its stream fails with it.
    void test_connection(std::chrono::milliseconds deadline) override {
        connection_tests.push_back(deadline);
        if (!fail_connection_tests || !stream_open) return;
        break_stream();
    }
    // The connection under the stream closed (its PING went unanswered).
    void break_stream() {
        inbox.push_back(std::unexpected(mgmt::grpc::Status{mgmt::grpc::Code::Unavailable,
                                                           "keep-alive PING not answered within 5000ms", {}, {}}));
        changed.notify();
    }

    // The stream's next read throws `kind` (a fault inside the client's read, not a message).
    void throw_in_read(Throw kind) {
        throw_next = kind;
        changed.notify();
    }
    void deliver(signalexchange::EncryptedMessage m) {
        inbox.push_back(std::optional<signalexchange::EncryptedMessage>(std::move(m)));
        changed.notify();
    }
    // A frozen service keeps its connection and answers nothing: Sends are taken (and recorded in
    // `sent`) but return only after thaw().
    void freeze() { frozen = true; }
    void thaw() {
        frozen = false;
        changed.notify();
    }
    std::size_t unanswered_sends() const {
        std::size_t n = 0;
        for (const auto& [to, count] : unanswered) n += static_cast<std::size_t>(count);
        return n;
    }
    void end_stream() {
        inbox.push_back(std::optional<signalexchange::EncryptedMessage>());
        changed.notify();
    }
    std::vector<SentMessage> sent_of_type(signal::BodyType type, const std::string& to = {}) const {
        std::vector<SentMessage> out;
        for (const auto& m : sent)
            if (m.body.type() == static_cast<std::int32_t>(type) && (to.empty() || m.to == to)) out.push_back(m);
        return out;
    }

    Clock::time_point stamp() const { return clock ? clock->now() : Clock::now(); }

    KeyPair keys_;
    // What sends and opens are stamped with; null: the steady clock.
    std::shared_ptr<const TaskClock> clock;
    std::vector<SentMessage> sent;
    std::vector<Clock::time_point> opens;
    int refuse_opens = 0;
    bool fail_send = false;
    std::set<std::size_t> failing;  // the Sends that fail besides, by their index in `sent`
    bool throw_send = false;  // a fault inside the client's Send, not an error it reports
    Throw throw_open = Throw::none;  // the next open_stream throws this, once
    Throw throw_next = Throw::none;  // the stream's next read throws this, once (see throw_in_read)
    bool echo = true;
    bool stream_open = false;
    bool frozen = false;
    std::map<std::string, int> unanswered;  // Sends taken and not returned yet, per recipient
    int most_unanswered_to_one = 0;
    std::vector<std::chrono::milliseconds> connection_tests;
    bool fail_connection_tests = false;
    std::deque<signal::StreamItem> inbox;
    mgmt::grpc::Event changed;
};

inline FakeStream::~FakeStream() { fake_.stream_open = false; }

inline boost::asio::awaitable<signal::StreamItem> FakeStream::next() {
    while (fake_.inbox.empty() && fake_.throw_next == Throw::none) co_await fake_.changed.wait();
    throw_as(std::exchange(fake_.throw_next, Throw::none), "next blew up");
    auto item = std::move(fake_.inbox.front());
    fake_.inbox.pop_front();
    co_return item;
}

class FakeDataPath final : public DataPath {
public:
    Result<SocketAddr> ensure_peer_proxy(const std::string& peer_key) override {
        ++ensure_calls;
        if (fail_proxy) return fail(Error("bind loopback proxy socket", Error("Address in use (os error 98)")));
        // Each proxy made gets the next port, as a fresh socket would get a new one.
        if (std::find(proxies.begin(), proxies.end(), peer_key) == proxies.end()) {
            proxies.push_back(peer_key);
            ports[peer_key] = static_cast<std::uint16_t>(40000 + made++);
        }
        return SocketAddr{*parse_ip("127.0.0.1"), ports[peer_key]};
    }
    void release_peer(const std::string& peer_key) override {
        std::erase(proxies, peer_key);
        active.erase(peer_key);
        released.push_back(peer_key);
    }
    std::vector<std::string> proxied_peers() const override {
        if (throw_proxied_peers > 0) {
            --throw_proxied_peers;
            throw std::bad_alloc();
        }
        return proxies;
    }
    bool is_active(std::string_view peer_key) const override {
        if (throw_is_active > 0) {
            --throw_is_active;
            throw std::runtime_error("is_active blew up");
        }
        return active.contains(std::string(peer_key));
    }
    bool has_direct_path(std::string_view peer_key) const override { return direct.contains(std::string(peer_key)); }
    void reset_active(std::string_view peer_key) override {
        active.erase(std::string(peer_key));
        resets.push_back(std::string(peer_key));
    }
    std::vector<std::string> deactivate_idle(std::uint64_t now, std::uint64_t idle_secs) override {
        std::vector<std::string> out;
        for (auto it = active.begin(); it != active.end();) {
            if (now - std::min(now, last_activity[*it]) >= idle_secs) {
                out.push_back(*it);
                it = active.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    void set_activity_sink(std::function<void(const std::string&)> s) override { sink = std::move(s); }
    std::optional<std::string> current_relay_url() const override {
        if (throw_relay_url) throw std::runtime_error("relay url blew up");
        return url;
    }
    void start_relay(RelayClientHooks h) override {
        hooks = std::move(h);
        relay_started = true;
    }
    void stop() override { stopped = true; }
    std::shared_ptr<DirectPaths> direct_paths() override { return direct_side; }

    // A datagram from WireGuard to a lazy proxy.
    void wireguard_sends(const std::string& peer, std::uint64_t now) {
        last_activity[peer] = now;
        if (active.insert(peer).second && sink) sink(peer);
    }

    std::optional<std::string> url;
    std::vector<std::string> proxies;
    std::set<std::string> direct;
    std::set<std::string> active;
    std::map<std::string, std::uint64_t> last_activity;
    std::vector<std::string> resets;
    std::vector<std::string> released;
    std::map<std::string, std::uint16_t> ports;
    int made = 0;
    std::function<void(const std::string&)> sink;
    RelayClientHooks hooks;
    bool relay_started = false;
    bool stopped = false;
    bool fail_proxy = false;
    mutable int throw_is_active = 0;  // the next this many is_active calls throw
    bool throw_relay_url = false;     // current_relay_url throws while set
    mutable int throw_proxied_peers = 0;  // the next this many proxied_peers calls throw std::bad_alloc
    int ensure_calls = 0;
    std::shared_ptr<DirectPaths> direct_side;
};

// Three key pairs ordered by their public key text: low < own < high.
struct OrderedKeys {
    KeyPair low, own, high;
    std::string low_text, own_text, high_text;

    OrderedKeys() {
        std::vector<KeyPair> pairs{generate_keypair(), generate_keypair(), generate_keypair()};
        std::sort(pairs.begin(), pairs.end(), [](const KeyPair& a, const KeyPair& b) {
            return key_to_base64(a.public_key) < key_to_base64(b.public_key);
        });
        low = pairs[0];
        own = pairs[1];
        high = pairs[2];
        low_text = key_to_base64(low.public_key);
        own_text = key_to_base64(own.public_key);
        high_text = key_to_base64(high.public_key);
    }
};

// A message from `from` to `to`, sealed as a real peer would.
inline signalexchange::EncryptedMessage sealed_message(const KeyPair& from, const WgKey& to, const signalexchange::Body& body,
                                                       std::string key_text = {}) {
    signalexchange::EncryptedMessage m;
    m.set_key(key_text.empty() ? key_to_base64(from.public_key) : key_text);
    m.set_remote_key(key_to_base64(to));
    m.set_body(*mgmt::seal_box(from.private_key, to, signal::encode(body)));
    return m;
}

// The manager's connect_signal answer for a fake that is already connected.
inline boost::asio::awaitable<Result<std::shared_ptr<signal::Signal>>> ready_signal(std::shared_ptr<FakeSignal> s) {
    co_return std::shared_ptr<signal::Signal>(s);
}

// A manager's dependencies on the two fakes: the signal channel is there at once.
inline RelayManagerDeps fake_deps(std::shared_ptr<FakeSignal> signal, std::shared_ptr<FakeDataPath> paths) {
    RelayManagerDeps deps;
    deps.connect_signal = [signal](std::string, KeyPair) { return ready_signal(signal); };
    deps.make_data_path = [paths](std::uint16_t, bool) { return std::shared_ptr<DataPath>(paths); };
    return deps;
}

// Runs `op` on `io` until it has finished (a manager's start, an endpoint) and returns its result.
template <class T>
T complete(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    while (!out) io.run_one();
    return std::move(*out);
}

// Runs `io` in short steps until `done` holds or `bound` of wall time has passed; true when it
// held. The bound is a verdict only where the behaviour has far longer to go wrong.
template <class Pred>
bool run_until(boost::asio::io_context& io, Pred done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(10));
    return done();
}

// How many times `what` occurs in `text` (log lines in captured output).
inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ICE hooks whose credentials change with every restart of the agents, as the ICE manager's do;
// asking for them throws `kind` while `throw_credentials` is set (for `only_for` alone when it is
// not empty), and the retry tick's call throws on cue.
class RestartingIce final : public IceHooks {
public:
    std::optional<signal::IceCredentials> credentials_for(const std::string& peer) override {
        if (throw_credentials && (only_for.empty() || only_for == peer)) throw_as(kind, "credentials blew up");
        const std::string n = std::to_string(restarts);
        return signal::IceCredentials{std::string(16 - n.size(), 'u') + n, std::string(32 - n.size(), 'p') + n};
    }
    void restart() override { ++restarts; }
    void retry_refused_agents() override {
        ++refused_retries;
        if (throw_refused > 0) {
            --throw_refused;
            throw std::runtime_error("refused agents blew up");
        }
    }
    int restarts = 0;
    int refused_retries = 0;
    bool throw_credentials = false;
    Throw kind = Throw::runtime_error;
    std::string only_for;
    int throw_refused = 0;  // the next this many calls throw
};

}  // namespace sivex::engine::test
