// The completion handler of every top-level task: silent on a normal end,
// fatal on an exception.
#include "net/supervised_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <utility>

#include "common/output.hpp"

namespace net {

std::string exceptionText(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "excepción desconocida";
    }
}

void spawnSupervised(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                     std::string name) {
    boost::asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr error) {
        if (error) common::fatal(name + ": " + exceptionText(error));
    });
}

}  // namespace net
