// Throughput of the receivers' JSON path on a realistic payload: a list of
// 1000 telematics records (~600 KB) made here from a fixed seed. Measures the
// whole path a receiver runs (decode, then per record the ident lookup, its
// text form and the canonical JSON text), also for the same records sent
// compact with sorted keys, its parts, and simdjson's DOM parse of the same
// bytes for scale; then the peak memory of a decoded payload.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "intake/payload.hpp"
#include "json/writer.hpp"

// ---------------------------------------------------------------------------
// Allocation accounting: every operator new carries its size in a header, so
// the live and peak byte counts are exact.

namespace {
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};
constexpr std::size_t header = 16;

void* countedAlloc(std::size_t n) {
    void* p = std::malloc(n + header);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    long long now = liveBytes.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
    long long peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(p) + header;
}

void countedFree(void* p) noexcept {
    if (!p) return;
    void* base = static_cast<char*>(p) - header;
    liveBytes.fetch_sub(static_cast<long long>(*static_cast<std::size_t*>(base)));
    std::free(base);
}
}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace {

// ---------------------------------------------------------------------------
// The payload.

std::string fixed(std::mt19937& rng, double lo, double hi, int decimals) {
    std::uniform_real_distribution<double> d(lo, hi);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, d(rng));
    return buf;
}

std::string integer(std::mt19937& rng, long long lo, long long hi) {
    return std::to_string(std::uniform_int_distribution<long long>(lo, hi)(rng));
}

std::string boolean(std::mt19937& rng) { return std::uniform_int_distribution<int>(0, 1)(rng) ? "true" : "false"; }

std::string makeRecord(std::mt19937& rng, int index) {
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    std::string r = "{";
    auto add = [&](const char* key, const std::string& value) {
        if (r.size() > 1) r += ',';
        r += '"';
        r += key;
        r += "\":";
        r += value;
    };
    // Keys in a device's own order, not sorted.
    add("ident", "\"35209308" + integer(rng, 1000000, 9999999) + "\"");
    add("timestamp", fixed(rng, 1.7e9, 1.8e9, 6));
    add("server.timestamp", fixed(rng, 1.7e9, 1.8e9, 6));
    add("position.latitude", fixed(rng, 36.0, 43.0, 6));
    add("position.longitude", fixed(rng, -9.0, 3.0, 6));
    add("position.altitude", integer(rng, 0, 2500));
    add("position.speed", integer(rng, 0, 130));
    add("position.direction", integer(rng, 0, 359));
    add("position.satellites", integer(rng, 0, 20));
    add("position.hdop", fixed(rng, 0.5, 5.0, 1));
    add("position.valid", boolean(rng));
    add("device.id", integer(rng, 100000, 9999999));
    add("device.name", "\"Furgoneta " + integer(rng, 1, 999) + " \\\"reparto\\\"\"");
    add("device.type.id", integer(rng, 1, 900));
    add("channel.id", integer(rng, 1, 99999));
    add("protocol.id", integer(rng, 1, 300));
    add("peer", "\"" + integer(rng, 1, 254) + "." + integer(rng, 0, 254) + "." + integer(rng, 0, 254) + "." +
                    integer(rng, 1, 254) + ":" + integer(rng, 1024, 65535) + "\"");
    add("engine.ignition.status", boolean(rng));
    add("movement.status", boolean(rng));
    add("battery.voltage", fixed(rng, 3.5, 4.3, 3));
    add("external.powersource.voltage", fixed(rng, 11.5, 28.0, 3));
    add("gsm.signal.level", integer(rng, 0, 100));
    add("gsm.mcc", "214");
    add("gsm.mnc", integer(rng, 1, 30));
    add("gsm.lac", integer(rng, 1, 65535));
    add("gsm.cellid", integer(rng, 1, 268435455));
    add("vehicle.mileage", fixed(rng, 1000, 900000, 6));
    add("can.fuel.level", fixed(rng, 0, 100, 1));
    if (chance(30)) add("message", "\"Puerta trasera abierta\\nconductor: \\\"J. P\\u00e9rez\\\"\\t<ok>\"");
    if (chance(20))
        add("io.tags", "[" + integer(rng, 0, 9) + "," + integer(rng, 0, 9) + ",\"in" + integer(rng, 0, 9) + "\"]");
    if (chance(15)) {
        add("driver", "{\"id\":" + integer(rng, 1, 99999) + ",\"name\":\"Conductor " + std::to_string(index) +
                          "\",\"card.valid\":" + boolean(rng) + "}");
    }
    r += '}';
    return r;
}

const std::string& payload() {
    static const std::string p = [] {
        std::mt19937 rng(42);
        std::string s = "[";
        for (int i = 0; i < 1000; ++i) {
            if (i > 0) s += ',';
            s += makeRecord(rng, i);
        }
        s += ']';
        return s;
    }();
    return p;
}

// The same records as a sender that writes compact JSON with sorted keys
// would send them (a platform's stream often does): each record is then
// already its canonical text.
const std::string& sortedPayload() {
    static const std::string p = [] {
        auto records = intake::decodePayload(payload());
        std::string s = "[";
        for (const auto& record : *records) {
            if (s.size() > 1) s += ',';
            (void)json::writeCanonical(record, s);
        }
        s += ']';
        return s;
    }();
    return p;
}

// ---------------------------------------------------------------------------
// The benchmarks.

void runReceiverPath(benchmark::State& state, const std::string& p) {
    for (auto _ : state) {
        auto records = intake::decodePayload(p);
        if (!records) state.SkipWithError(records.error().message.c_str());
        for (const auto& record : *records) {
            const json::Value* ident = intake::findIdent(record);
            std::string identText = json::textForm(*ident);
            std::string jsonData;
            if (!json::writeCanonical(record, jsonData)) state.SkipWithError("write failed");
            benchmark::DoNotOptimize(identText.data());
            benchmark::DoNotOptimize(jsonData.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(p.size()));
}

void receiverPath(benchmark::State& state) { runReceiverPath(state, payload()); }
BENCHMARK(receiverPath);

void receiverPathSorted(benchmark::State& state) { runReceiverPath(state, sortedPayload()); }
BENCHMARK(receiverPathSorted);

void decodeOnly(benchmark::State& state) {
    const std::string& p = payload();
    for (auto _ : state) {
        auto records = intake::decodePayload(p);
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(p.size()));
}
BENCHMARK(decodeOnly);

void writeOnly(benchmark::State& state) {
    const std::string& p = payload();
    auto records = intake::decodePayload(p);
    for (auto _ : state) {
        for (const auto& record : *records) {
            std::string jsonData;
            (void)json::writeCanonical(record, jsonData);
            benchmark::DoNotOptimize(jsonData.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(p.size()));
}
BENCHMARK(writeOnly);

void simdjsonDom(benchmark::State& state) {
    const std::string& p = payload();
    simdjson::padded_string padded(p);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element doc;
        auto error = parser.parse(padded).get(doc);
        if (error) state.SkipWithError(simdjson::error_message(error));
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(p.size()));
}
BENCHMARK(simdjsonDom);

// Remembers each run's bytes per second to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The median when repetitions ran, else the single run.
        for (const auto& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && !rates_.count(run.run_name.function_name))) {
                rates_[run.run_name.function_name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    // These machines are shared and noisy: by default run the benchmarks
    // interleaved in random order and report medians of several runs.
    // Flags given on the command line come later and win.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=12", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true"};
    for (auto& d : defaults) args.push_back(d.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const std::string& p = payload();
    std::printf("\npayload: %zu bytes, 1000 records\n", p.size());
    auto rate = [&](const char* name) {
        auto it = reporter.rates_.find(name);
        return it == reporter.rates_.end() ? 0.0 : it->second;
    };
    double simd = rate("simdjsonDom");
    for (const char* name : {"receiverPath", "receiverPathSorted", "decodeOnly", "writeOnly"}) {
        double r = rate(name);
        if (r > 0 && simd > 0)
            std::printf("%-18s %8.1f MB/s  = %.2f x simdjson DOM parse (%.1f MB/s)\n", name, r / 1e6, r / simd,
                        simd / 1e6);
    }

    // Peak memory while decoding and holding the payload's records, counted
    // from the bytes live before the call, on a fresh thread so that no
    // blocks kept from earlier runs hide the cost.
    // Sorted records also keep their text.
    for (const std::string* text : {&p, &sortedPayload()}) {
        std::thread([text] {
            long long before = liveBytes.load();
            peakBytes.store(before);
            auto records = intake::decodePayload(*text);
            long long held = liveBytes.load() - before;
            long long peak = peakBytes.load() - before;
            std::printf("memory%s: records hold %.2f x payload, peak while decoding %.2f x payload\n",
                        text == &payload() ? "" : " (sorted keys)",
                        static_cast<double>(held) / static_cast<double>(text->size()),
                        static_cast<double>(peak) / static_cast<double>(text->size()));
        }).join();
    }
    benchmark::Shutdown();
    return 0;
}
