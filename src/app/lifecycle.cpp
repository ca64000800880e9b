// Signal handling and the drain sequence.
#include "app/lifecycle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/output.hpp"
#include "net/supervised_task.hpp"

namespace app {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Held through shared_ptr by the Lifecycle object and by both coroutines, so it lives until the
// last of them ends. The io_context is only referenced and must outlive it.
struct Lifecycle::State {
    // The signal set registers SIGTERM and SIGINT on construction, so a signal that comes before
    // start() is queued for the first wait instead of killing the process.
    State(asio::io_context& context, std::chrono::seconds t, DrainHooks h)
        : io(context), timeout(t), hooks(std::move(h)), signals(context, SIGTERM, SIGINT) {}

    asio::io_context& io;
    std::chrono::seconds timeout;
    DrainHooks hooks;
    asio::signal_set signals;
    std::atomic<bool> draining{false};

    // The default ends the process without running destructors or exit handlers, so threads still
    // at work are not waited for. A hook may return, so callers must be ready to go on after this
    // call.
    void exit(int status) {
        if (hooks.exit) hooks.exit(status);
        else
            std::_Exit(status);
    }
};

namespace {

const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

std::string secondsText(Clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
    return buf;
}

// Runs the blocking `work` on a thread of its own; completes when it ends or
// at `deadline` (true when it ended).
asio::awaitable<bool> runOffLoop(std::function<void()> work, Clock::time_point deadline) {
    // The flag is shared because after a timeout the thread can outlive this coroutine and still
    // has to store into valid memory.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Detached, since a join would block the event loop. An exception leaving work would end the
    // process through std::terminate.
    std::thread([work = std::move(work), done] {
        work();
        done->store(true);
    }).detach();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Polls every 10 ms and leaves the loop free between checks, so the end of the work is noticed
    // about 10 ms late at worst.
    while (!done->load() && Clock::now() < deadline) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Read again, so work that ended during the last pause still counts as done.
    co_return done->load();
}

asio::awaitable<void> drain(std::shared_ptr<Lifecycle::State> state, int signal) {
    const auto started = Clock::now();
    // One deadline covers both waits: with a 10 s timeout, HTTP requests that take 7 s leave 3 s
    // for the datagrams.
    const auto deadline = started + state->timeout;
    DrainHooks& hooks = state->hooks;
    common::logLine(std::string("Apagado: señal ") + signalName(signal) +
                    " recibida; se terminan las peticiones en curso y se guardan los datagramas recibidos (máximo " +
                    std::to_string(state->timeout.count()) + " s)");
    if (hooks.onDrainStart) hooks.onDrainStart();

    // Both listeners stop taking new work before anything is awaited.
    if (hooks.stopReceivingUdp) hooks.stopReceivingUdp();
    std::size_t httpLeft = 0, udpLeft = 0;
    if (hooks.intake) httpLeft = co_await hooks.intake->drain(deadline);
    if (hooks.awaitUdpDrained) udpLeft = co_await hooks.awaitUdpDrained(deadline);
    if (httpLeft > 0)
        common::logLine("Apagado: " + std::to_string(httpLeft) + " conexiones HTTP sin terminar al vencer el plazo");
    if (udpLeft > 0) common::logLine("Apagado: " + std::to_string(udpLeft) + " datagramas UDP sin guardar");
    // Closed only after both waits, so the admin port can report the drain while it lasts.
    for (auto& other : hooks.others)
        if (other) other->close();

    if (hooks.closePool) {
        // Closing waits for statements under way; past the deadline it gets
        // a few more seconds, then the process ends without it.
        auto closeBy = std::max(deadline, Clock::now()) + std::chrono::seconds(2);
        // With a deadline at 10 s and a drain done at 4 s, the limit is 12 s; if the waits ran
        // until 10.1 s, it is 12.1 s. On a timeout the closing thread is left running and ends
        // with the process.
        if (!co_await runOffLoop(hooks.closePool, closeBy))
            common::logLine("Apagado: el cierre de las conexiones a la base de datos no terminó a tiempo");
    }
    // A drain cut short still ends with status 0: it did what a stop asks,
    // and what it left behind is in the log lines above.
    common::logLine("Apagado: terminado en " + secondsText(Clock::now() - started) + " s");
    state->exit(0);
}

// Takes signals one at a time for the life of the process. The drain is spawned and not awaited,
// because this loop has to be back at its wait to see a second signal.
asio::awaitable<void> waitForSignals(std::shared_ptr<Lifecycle::State> state) {
    for (;;) {
        auto [ec, signal] = co_await state->signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // exchange returns the earlier value: false for the first signal, which starts the drain,
        // and true for the next, which exits with status 1. The flag is thus set before the drain
        // runs its first step.
        if (state->draining.exchange(true)) {
            common::logLine(std::string("Apagado: segunda señal ") + signalName(signal) + ", se sale sin esperar");
            state->exit(1);
            co_return;
        }
        // A drain that throws never reaches its own exit call, so the handler passes the failure
        // to common::fatal.
        asio::co_spawn(state->io, drain(state, signal), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                common::fatal(std::string("Apagado: fallo inesperado: ") + ex.what());
            } catch (...) {
                common::fatal("Apagado: fallo inesperado");
            }
        });
    }
}

}  // namespace

Lifecycle::Lifecycle(asio::io_context& io, std::chrono::seconds timeout, DrainHooks hooks)
    : state_(std::make_shared<State>(io, timeout, std::move(hooks))) {}

// Drops only this object's share of the state. A running wait or drain keeps its own and goes on.
Lifecycle::~Lifecycle() = default;

void Lifecycle::start() {
    net::spawnSupervised(state_->io.get_executor(), waitForSignals(state_), "espera de señales");
}

// Turns true at the first signal and is never reset. The flag is atomic, so any thread may ask.
bool Lifecycle::draining() const { return state_->draining.load(); }

}  // namespace app
