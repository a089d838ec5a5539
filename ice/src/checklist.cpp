// The checklist: connectivity checks, their answers, nomination and consent.
#include "sivex/ice/checklist.hpp"

#include <algorithm>

#include <sodium.h>

#include "sivex/core/log.hpp"
#include "log_target.hpp"

namespace sivex::ice {

namespace {

using detail::kAgentTarget;

// Big-endian encodings for the PRIORITY and tie-breaker attribute values.
std::array<std::byte, 4> be32(std::uint32_t v) {
    return {std::byte(v >> 24), std::byte(v >> 16), std::byte(v >> 8), std::byte(v)};
}

std::array<std::byte, 8> be64(std::uint64_t v) {
    std::array<std::byte, 8> out;
    // Fills from the last byte backwards, shifting v right by eight each step, so out[0] ends up
    // as the most significant byte.
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = std::byte(v & 0xFF);
    return out;
}

}  // namespace

// Ring of the last kChecksKept transaction ids sent to this remote; once full, each new id
// overwrites the oldest.
void Checklist::Remote::remember(const TransactionId& id) {
    checks[check_next] = id;
    check_next = (check_next + 1) % kChecksKept;
    check_count = std::min(check_count + 1, kChecksKept);
}

bool Checklist::Remote::sent(const TransactionId& id) const {
    // Scanning indexes 0 to check_count covers every stored id, because the ring fills from index
    // 0 and check_count stops at its size.
    for (std::size_t i = 0; i < check_count; ++i)
        if (checks[i] == id) return true;
    return false;
}

Checklist::Checklist(ChecklistConfig config, Output& out, Clock::time_point now)
    : config_(std::move(config)), out_(out), start_(now), last_seen_(now), next_tick_(now) {
    // Capacity covers the cap plus the one entry nominate may append, so push_back never
    // reallocates and Remote pointers from find and add stay usable.
    remotes_.reserve(kMaxRemotes + 1);
}

void Checklist::start(Clock::time_point now) {
    // A new random tie-breaker on each start; it goes into every check's ICE-CONTROLLING or
    // ICE-CONTROLLED attribute.
    randombytes_buf(&tie_breaker_, sizeof tie_breaker_);
    start_ = now;
    last_seen_ = now;
    next_tick_ = now;
    // Server requests carry no integrity; their ids are kept so on_success can tell a server's
    // answer from a peer's.
    for (const auto& server : config_.stun_servers) {
        auto request = new_binding_request();
        stun_transactions_.push_back(request.transaction_id);
        begin_stun(scratch_, kBindingRequest, request.transaction_id);
        finish_stun(scratch_, std::nullopt);
        out_.send(scratch_, server);
    }
}

bool Checklist::in_overlay(const udp::endpoint& address) const {
    return addr_in_prefixes(address.address(), config_.overlay);
}

std::optional<std::string_view> Checklist::refusal(const udp::endpoint& address) const {
    return candidate_refusal(address, config_.overlay, config_.loopback_allowed);
}

Checklist::Remote* Checklist::find(const udp::endpoint& address) {
    auto it = std::find_if(remotes_.begin(), remotes_.end(),
                           [&](const Remote& r) { return r.address == address; });
    return it == remotes_.end() ? nullptr : &*it;
}

Checklist::Remote* Checklist::add(const udp::endpoint& address) {
    if (auto* r = find(address)) return r;
    // A duplicate address returns its existing entry; once kMaxRemotes are held, a new address
    // gets nullptr and is not tracked.
    if (remotes_.size() >= kMaxRemotes) return nullptr;
    remotes_.push_back(Remote{.address = address});
    return &remotes_.back();
}

void Checklist::add_remote(const Candidate& candidate) {
    if (ended_) return;
    if (auto why = refusal(candidate.address)) {
        log::debug(kAgentTarget, "ice: remote candidate refused",
                   {{"remote", fmt_endpoint(candidate.address)}, {"reason", *why}});
        return;
    }
    // The result is ignored: a candidate beyond the cap is silently dropped.
    add(candidate.address);
}

void Checklist::send_check(Remote& remote) {
    TransactionId id = new_transaction_id();
    const auto& cred = config_.credentials;
    begin_stun(scratch_, kBindingRequest, id);
    // USERNAME "remote:local", written in place so a check costs no allocation.
    std::size_t user_len = cred.remote_ufrag.size() + 1 + cred.local_ufrag.size();
    auto push16 = [&](std::size_t v) {
        scratch_.push_back(std::byte(v >> 8));
        scratch_.push_back(std::byte(v & 0xFF));
    };
    push16(kAttrUsername);
    push16(user_len);
    for (char c : cred.remote_ufrag) scratch_.push_back(std::byte(c));
    scratch_.push_back(std::byte(':'));
    for (char c : cred.local_ufrag) scratch_.push_back(std::byte(c));
    while (scratch_.size() % 4 != 0) scratch_.push_back(std::byte{0});
    write_attribute(scratch_, kAttrPriority, be32(kHostPriority));
    write_attribute(scratch_, config_.controlling ? kAttrIceControlling : kAttrIceControlled,
                    be64(tie_breaker_));
    // Nomination takes two steps: the first answered check marks a remote valid, and only checks
    // sent after that carry USE-CANDIDATE.
    if (config_.controlling && remote.valid) write_attribute(scratch_, kAttrUseCandidate, {});
    // Only an answer to one of the remote's last kChecksKept ids can make it valid in on_success.
    remote.remember(id);
    // Signed with the peer's password, which the peer verifies as its own local one.
    finish_stun(scratch_, key_bytes(cred.remote_pwd));
    out_.send(scratch_, remote.address);
}

void Checklist::on_tick(Clock::time_point now) {
    if (ended_) return;
    const auto& t = config_.timings;
    // Once the window has passed, server answers are no longer expected and their ids are dropped.
    if (!stun_transactions_.empty() && now - start_ >= t.stun_window) stun_transactions_.clear();

    // After nomination only the selected remote is checked, as a consent check; before it, every
    // remote gets a check each tick.
    if (selected_) {
        if (auto* r = find(*selected_)) send_check(*r);
    } else {
        for (auto& r : remotes_) send_check(r);
    }

    if (nominated_) {
        // Consent fails when nothing from the selected remote was seen for longer than
        // consent_timeout; the checklist then ends and ticks no more.
        if (now - last_seen_ > t.consent_timeout) {
            lose_consent(now);
            return;
        }
        next_tick_ = now + t.consent;
        return;
    }
    bool any_valid = std::any_of(remotes_.begin(), remotes_.end(), [](const Remote& r) { return r.valid; });
    // With the test timings of 20 ms checks, 200 ms slow checks and a 2 s slow_after, a checklist
    // with no valid remote ticks every 20 ms for two seconds, then every 200 ms.
    bool slow = !any_valid && now - start_ >= t.slow_after;
    next_tick_ = now + (slow ? t.slow_check : t.check);
}

void Checklist::on_datagram(Bytes datagram, const udp::endpoint& from, Clock::time_point now) {
    if (ended_) return;
    // Non-STUN traffic is application data, passed up only after nomination and dropped before it.
    if (!is_stun(datagram)) {
        if (nominated_) out_.data(datagram);
        return;
    }
    auto message = parse_stun(datagram);
    if (!message) return;
    // Only Binding requests and successes are handled; other STUN types are ignored.
    if (message->type == kBindingRequest)
        on_request(datagram, *message, from, now);
    else if (message->type == kBindingSuccess)
        on_success(datagram, *message, from, now);
}

void Checklist::on_request(Bytes datagram, const StunView& message, const udp::endpoint& from,
                           Clock::time_point now) {
    const auto& cred = config_.credentials;
    // A bad MAC or a refused source gets no answer at all.
    if (!verify_integrity(datagram, key_bytes(cred.local_pwd)) || refusal(from)) return;

    begin_stun(scratch_, kBindingSuccess, message.transaction_id);
    // The answer tells the sender the address its request came from.
    write_attribute(scratch_, kAttrXorMappedAddress, xor_mapped_address(from, message.transaction_id));
    finish_stun(scratch_, key_bytes(cred.local_pwd));
    out_.send(scratch_, from);

    // A verified request from the selected address counts as a sign of life for consent.
    if (selected_ == from) last_seen_ = now;
    if (nominated_) return;
    // An unknown source becomes a peer-reflexive remote. A request proves only that
    // someone holding the password sent it (or replayed it) from there, not that
    // the address answers: only our own answered check makes it valid, and only a
    // valid remote is nominated.
    auto* r = add(from);
    if (r == nullptr) return;
    // Only the controlled side acts on USE-CANDIDATE.
    bool asked = !config_.controlling && find_attribute(message, kAttrUseCandidate).has_value();
    if (r->valid) {
        if (asked) nominate(from, now, "ice: nominated (controlled)");
        return;
    }
    // Kept until the triggered check is answered; on_success then nominates the remote.
    if (asked) r->use_candidate = true;
    send_check(*r);  // triggered: its answer is what can make the remote valid
}

void Checklist::on_success(Bytes datagram, const StunView& message, const udp::endpoint& from,
                           Clock::time_point now) {
    // Overlay sources never count as answers, whether from a server or a peer.
    if (in_overlay(from)) return;
    auto pending = std::find(stun_transactions_.begin(), stun_transactions_.end(), message.transaction_id);
    if (pending != stun_transactions_.end()) {
        // Erased at once so a duplicated server answer yields no second candidate.
        stun_transactions_.erase(pending);
        // Answers count only inside the window, whether or not a tick has run since.
        if (now - start_ >= config_.timings.stun_window) return;
        auto value = find_attribute(message, kAttrXorMappedAddress);
        if (!value) return;
        auto mapped = read_xor_mapped_address(*value, message.transaction_id);
        if (!mapped) return;
        // Whatever a server (or whoever answers in its place) says, the peer is
        // never told to try an address that cannot reach us.
        if (auto why = refusal(*mapped)) {
            log::debug(kAgentTarget, "ice: own reflexive candidate refused",
                       {{"address", fmt_endpoint(*mapped)}, {"reason", *why}});
            return;
        }
        // The server-reflexive candidate is reported with the local address as its related
        // address.
        out_.event(LocalCandidate{Candidate{
            .foundation = candidate_foundation(CandidateKind::Srflx, mapped->address()),
            .component = 1,
            .priority = kSrflxPriority,
            .address = *mapped,
            .related = config_.local_address,
            .kind = CandidateKind::Srflx,
        }});
        return;
    }
    if (!verify_integrity(datagram, key_bytes(config_.credentials.remote_pwd))) return;
    auto* r = find(from);
    // Only an answer from a known remote to one of its recent checks validates the pair.
    if (r == nullptr || !r->sent(message.transaction_id)) return;
    mark_valid(*r, now);
    if (selected_ == from) last_seen_ = now;
    if (nominated_) return;
    // The controlling side nominates on its first valid pair; the controlled side waits until the
    // peer has asked with USE-CANDIDATE.
    if (config_.controlling)
        nominate(from, now, "ice: nominated (controlling)");
    else if (r->use_candidate)
        nominate(from, now, "ice: nominated (controlled)");
}

void Checklist::mark_valid(Remote& remote, Clock::time_point now) {
    remote.valid = true;
    // A path appeared while checks had slowed down: resume at once rather than
    // leave the peer waiting up to a slow period for our USE-CANDIDATE check.
    if (!nominated_ && next_tick_ > now + config_.timings.check) next_tick_ = now;
}

void Checklist::nominate(const udp::endpoint& remote, Clock::time_point now, const char* message) {
    // last_seen_ starts at nomination, so consent_timeout is measured from here until the first
    // consent answer.
    nominated_ = true;
    last_seen_ = now;
    selected_ = remote;
    // The selected address always keeps an entry, so consent checks reach it.
    if (find(remote) == nullptr) remotes_.push_back(Remote{.address = remote, .valid = true});
    out_.select(remote);
    out_.event(Nominated{remote});
    log::debug(kAgentTarget, message, {{"remote", fmt_endpoint(remote)}});
}

void Checklist::lose_consent(Clock::time_point now) {
    // Whole seconds since the last sign of life, for the log.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - last_seen_).count();
    log::debug(kAgentTarget, "ice: consent lost, direct path down", {{"seconds", std::int64_t(seconds)}});
    selected_.reset();
    out_.select(std::nullopt);
    out_.event(ConsentLost{});
    // With ended_ set, add_remote, on_tick and on_datagram return at once, and start does not
    // clear it.
    ended_ = true;
}

}  // namespace sivex::ice
