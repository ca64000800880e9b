// The HTTP server alone, with a handler that answers at once, for load tests
// of the server without the database behind the real service. Prints
// "port N" once listening; runs until it is stopped from outside.
//
//   http_bench_server [PORT=0] [THREADS=2]
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/output.hpp"
#include "net/http_server.hpp"

namespace {

// The size of the real service's summary for an empty list.
boost::asio::awaitable<net::HttpResponse> answer(net::HttpRequest& request) {
    net::HttpResponse w;
    w.status = request.bodyError ? 400 : 200;
    w.headers = {{"Content-Type", "application/json"}};
    w.body =
        R"({"message":"Datos de Flespi recibidos y guardados correctamente","records_processed":0,"status":"success","table":"flespi_8191"})"
        "\n";
    co_return w;
}

}  // namespace

int main(int argc, char** argv) {
    std::string port = argc > 1 ? argv[1] : "0";
    int threads = argc > 2 ? std::atoi(argv[2]) : 2;
    boost::asio::io_context io;
    auto server = net::startHttpServer(io, port, answer, net::HttpServerOptions{},
                                       [](const common::Error& e) { common::fatal(e.message); });
    if (!server) common::fatal(server.error().message);
    common::consoleLine("port " + std::to_string((*server)->port()));
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
}
