// Child processes on the io_context: posix_spawnp, pipes, a pidfd wait, a
// deadline that kills a hung program, and a background reaper for children whose
// caller stopped waiting.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "sivex/core/keys.hpp"
#include "sivex/wg/command.hpp"

extern char** environ;

namespace sivex::wg {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using stream = asio::posix::stream_descriptor;

std::error_code sys_error(int err) { return {err, std::system_category()}; }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

std::error_code open_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return sys_error(errno);
    p.read = Fd(fds[0]);
    p.write = Fd(fds[1]);
    return {};
}

// A write to a pipe whose reader has gone must fail with EPIPE, not end us.
void ignore_sigpipe() {
    struct sigaction old{};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
}

#if !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)))
// Without posix_spawn_file_actions_addclosefrom_np (musl): mark every descriptor
// above 2 close-on-exec. We are single-threaded, so nothing opens one meanwhile.
void mark_all_cloexec() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    int self = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == self) continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
}
#endif

Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return Fd(fd);
#else
    (void)pid;
    return Fd();
#endif
}

// Waits for a child to end and reaps it. With a pidfd (borrowed) the wait is
// one readiness event; on kernels without pidfd_open it polls.
asio::awaitable<std::expected<int, std::error_code>> await_exit(asio::any_io_executor ex, pid_t pid,
                                                               int pidfd) {
    int watch = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
    if (watch >= 0) {
        stream s(ex, watch);
        auto [ec] = co_await s.async_wait(stream::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
    asio::steady_timer timer(ex);
    for (;;) {
        int status = 0;
        // Never a blocking wait, even after the pidfd said the child ended: a wait that
        // blocked would stall the whole loop, deadline timers included, for as long as
        // the child runs.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) co_return status;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) co_return std::unexpected(sys_error(errno));
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Ends the child and everything it started in its process group.
void kill_child(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it left its group
}

// A caller that stopped waiting no longer bounds the child's life, but its
// deadline still does: a hung program must not outlive it.
asio::awaitable<void> reap_in_background(asio::any_io_executor ex, pid_t pid, Fd pidfd,
                                         std::chrono::steady_clock::time_point deadline) {
    try {
        asio::steady_timer timer(ex, deadline);
        auto exited = await_exit(ex, pid, pidfd.get());
        auto expired = timer.async_wait(asio::use_awaitable);
        auto first = co_await (std::move(exited) || std::move(expired));
        if (first.index() == 0) co_return;
        kill_child(pid);
        co_await await_exit(ex, pid, pidfd.get());
    } catch (...) {
        // The io_context is going away; the process ends soon after.
    }
}

// Owns a started child until it has been reaped; a caller that stops waiting
// hands the child to a background reaper instead of killing it at once.
class Child {
public:
    Child(asio::any_io_executor ex, pid_t pid, std::chrono::steady_clock::time_point deadline)
        : ex_(std::move(ex)), pid_(pid), pidfd_(open_pidfd(pid)), deadline_(deadline) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (reaped_) return;
        int status;
        if (::waitpid(pid_, &status, WNOHANG) != 0) return;  // reaped now, or not ours
        auto& io = static_cast<asio::io_context&>(asio::query(ex_, asio::execution::context));
        if (io.stopped()) return;  // shutting down: the process ends soon
        asio::co_spawn(ex_, reap_in_background(ex_, pid_, std::move(pidfd_), deadline_), asio::detached);
    }

    asio::awaitable<std::expected<int, std::error_code>> wait() {
        auto r = co_await await_exit(ex_, pid_, pidfd_.get());
        reaped_ = r.has_value() || r.error() == std::errc::no_child_process;
        co_return r;
    }

    // Only while unreaped: the pid (and so the group id) is ours until then.
    void kill() {
        if (!reaped_) kill_child(pid_);
    }

private:
    asio::any_io_executor ex_;
    pid_t pid_;
    Fd pidfd_;
    std::chrono::steady_clock::time_point deadline_;
    bool reaped_ = false;
};

// Reads to EOF into `into`, which belongs to the caller so that what came
// before a timeout is kept; another error keeps what was read.
asio::awaitable<void> read_all(stream& s, std::string* into) {
    co_await asio::async_read(s, asio::dynamic_buffer(*into), asio::as_tuple(asio::use_awaitable));
}

// The input may be a private key: no copy of it stays around, whatever way the
// exchange ends.
struct WipedInput {
    explicit WipedInput(std::optional<std::string> d) : data(std::move(d)) {}
    WipedInput(WipedInput&&) = default;
    std::optional<std::string> data;
    ~WipedInput() {
        if (data) wipe(data->data(), data->size());
    }
};

// Feeds the child its input, reads its output to the end and reaps it. Runs
// against the deadline, which cancels it wherever it waits.
asio::awaitable<std::expected<int, SpawnFailure>> exchange(asio::any_io_executor ex, Child* child,
                                                           WipedInput input, Fd in, Fd out, Fd err,
                                                           RunOutput* result) {
    using Stage = SpawnFailure::Stage;
    if (input.data) {
        stream sin(ex, in.release());
        auto [ec, n] = co_await asio::async_write(sin, asio::buffer(*input.data), asio::as_tuple(asio::use_awaitable));
        if (!ec && n != input.data->size()) ec = asio::error::broken_pipe;
        if (ec) co_return std::unexpected(SpawnFailure{Stage::Input, ec});
        // Closing the pipe here tells the child its input is complete.
    }
    if (out.get() >= 0) {
        stream sout(ex, out.release());
        stream serr(ex, err.release());
        co_await (read_all(sout, &result->stdout_bytes) && read_all(serr, &result->stderr_bytes));
    }
    auto status = co_await child->wait();
    if (!status) co_return std::unexpected(SpawnFailure{Stage::Wait, status.error()});
    co_return *status;
}

struct SpawnGuards {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnGuards() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnGuards() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

HostRunner::HostRunner(asio::any_io_executor executor, std::chrono::milliseconds deadline)
    : executor_(std::move(executor)), deadline_(deadline) {
    ignore_sigpipe();
}

asio::awaitable<RunResult> HostRunner::run(Invocation invocation) {
    using Stage = SpawnFailure::Stage;

    Pipe in, out, err;
    if (invocation.stdin_data)
        if (auto ec = open_pipe(in)) co_return std::unexpected(SpawnFailure{Stage::Start, ec});
    if (invocation.capture) {
        if (auto ec = open_pipe(out)) co_return std::unexpected(SpawnFailure{Stage::Start, ec});
        if (auto ec = open_pipe(err)) co_return std::unexpected(SpawnFailure{Stage::Start, ec});
    }

    SpawnGuards g;
    if (invocation.stdin_data) ::posix_spawn_file_actions_adddup2(&g.actions, in.read.get(), 0);
    if (invocation.capture) {
        ::posix_spawn_file_actions_adddup2(&g.actions, out.write.get(), 1);
        ::posix_spawn_file_actions_adddup2(&g.actions, err.write.get(), 2);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ::posix_spawn_file_actions_addclosefrom_np(&g.actions, 3);
#else
    mark_all_cloexec();
#endif
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&g.attr, &all);
    ::posix_spawnattr_setsigmask(&g.attr, &none);
    // A group of its own, so that a kill at the deadline also ends what it started
    // (an init script's helpers, say).
    ::posix_spawnattr_setpgroup(&g.attr, 0);
    ::posix_spawnattr_setflags(&g.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.reserve(invocation.args.size() + 2);
    argv.push_back(invocation.program.data());
    for (auto& a : invocation.args) argv.push_back(a.data());
    argv.push_back(nullptr);

    WipedInput input(std::move(invocation.stdin_data));
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, invocation.program.c_str(), &g.actions, &g.attr, argv.data(), environ);
    if (rc != 0) co_return std::unexpected(SpawnFailure{Stage::Start, sys_error(rc)});
    in.read.reset();
    out.write.reset();
    err.write.reset();
    Child child(executor_, pid, std::chrono::steady_clock::now() + deadline_);

    RunOutput result;
    asio::steady_timer deadline(executor_, deadline_);
    auto exchanging = exchange(executor_, &child, std::move(input), std::move(in.write), std::move(out.read),
                               std::move(err.read), &result);
    auto expired = deadline.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(exchanging) || std::move(expired));
    if (first.index() == 0) {
        auto& status = std::get<0>(first);
        if (!status) co_return std::unexpected(status.error());
        result.wait_status = *status;
        co_return result;
    }
    // Past the deadline: the exchange has been cancelled where it waited.
    child.kill();
    auto status = co_await child.wait();
    if (!status) co_return std::unexpected(SpawnFailure{Stage::Wait, status.error()});
    result.wait_status = *status;
    result.timed_out_after = deadline_;
    co_return result;
}

}  // namespace sivex::wg
