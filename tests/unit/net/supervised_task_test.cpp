// Top-level tasks: an exception that escapes one, before or after its first
// wait, ends the process with the fatal line naming the task and the reason;
// a normal end is silent and leaves the process running.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "net/supervised_task.hpp"

namespace {

namespace asio = boost::asio;

enum class Ending { returns, runtimeError, outOfMemory, nonStandard };

asio::awaitable<void> task(Ending ending, bool waitFirst) {
    if (waitFirst) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    switch (ending) {
        case Ending::returns:
            co_return;
        case Ending::runtimeError:
            throw std::runtime_error("fallo inyectado");
        case Ending::outOfMemory:
            throw std::bad_alloc();
        case Ending::nonStandard:
            throw 42;
    }
}

// Runs the task to its end on a fresh io_context; returns normally only if
// the process was not ended.
void runTask(Ending ending, bool waitFirst) {
    asio::io_context io;
    net::spawnSupervised(io.get_executor(), task(ending, waitFirst), "tarea de prueba");
    io.run();
    std::exit(0);
}

TEST(SupervisedTaskDeathTest, EndsTheProcessWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        Ending ending;
        int status;
        const char* stderrPattern;
    } cases[] = {
        {"normal end", Ending::returns, 0, "^$"},
        {"logic error", Ending::runtimeError, 1, "^[0-9/]+ [0-9:]+ tarea de prueba: fallo inyectado\n$"},
        {"out of memory", Ending::outOfMemory, 1, "^[0-9/]+ [0-9:]+ tarea de prueba: std::bad_alloc\n$"},
        {"not a std::exception", Ending::nonStandard, 1, "^[0-9/]+ [0-9:]+ tarea de prueba: excepción desconocida\n$"},
    };
    for (const auto& c : cases) {
        for (bool waitFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (waitFirst ? ", after a wait" : ", at once"));
            EXPECT_EXIT(runTask(c.ending, waitFirst), ::testing::ExitedWithCode(c.status), c.stderrPattern);
        }
    }
}

}  // namespace
