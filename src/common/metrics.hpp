// Counters, gauges and histograms, and their rendering in the Prometheus text
// exposition format. Families are registered at start-up (under a lock); the
// hot path only touches the returned objects, which are relaxed atomics on
// cache lines of their own, so counting a record costs no lock and no
// system call. Gauges that read live state elsewhere are callbacks run at
// rendering time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

using Labels = std::vector<std::pair<std::string, std::string>>;

class alignas(64) Counter {
public:
    void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

class alignas(64) Gauge {
public:
    void set(double v) { value_.store(v, std::memory_order_relaxed); }
    void add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
    double value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

// Counts by HTTP status code (100-599) without a lookup per request; only the
// codes seen so far are rendered.
class StatusCounter {
public:
    void add(unsigned status) {
        if (status >= firstCode && status <= lastCode)
            counts_[status - firstCode].fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t value(unsigned status) const {
        return status >= firstCode && status <= lastCode ? counts_[status - firstCode].load(std::memory_order_relaxed)
                                                         : 0;
    }

    static constexpr unsigned firstCode = 100, lastCode = 599;

private:
    std::array<std::atomic<std::uint64_t>, lastCode - firstCode + 1> counts_{};
};

// Cumulative buckets on render; each observation touches one bucket, the sum
// and the count.
class Histogram {
public:
    explicit Histogram(std::vector<double> upperBounds);
    void observe(double v);

    const std::vector<double>& upperBounds() const { return bounds_; }
    // Per-bucket (not cumulative) counts, the last one for +Inf.
    std::vector<std::uint64_t> bucketCounts() const;
    double sum() const { return sum_.load(std::memory_order_relaxed); }
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
    alignas(64) std::atomic<double> sum_{0};
    std::atomic<std::uint64_t> count_{0};
};

class MetricsRegistry {
public:
    MetricsRegistry() = default;
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

    // A child of the family `name` with these label values; the same name and
    // labels give the same object. The family's help and type come from its
    // first registration. References stay valid for the registry's life.
    Counter& counter(std::string_view name, std::string_view help, const Labels& labels = {});
    Gauge& gauge(std::string_view name, std::string_view help, const Labels& labels = {});
    Histogram& histogram(std::string_view name, std::string_view help, std::vector<double> upperBounds,
                         const Labels& labels = {});
    // Rendered as name{label="<code>"}, one sample per code seen.
    StatusCounter& statusCounter(std::string_view name, std::string_view help, std::string_view label);
    // A gauge whose value is read at rendering time (the callback may run on
    // any thread and must not block for long).
    void gaugeCallback(std::string_view name, std::string_view help, const Labels& labels,
                       std::function<double()> read);
    // Same, rendered as a counter (for totals kept elsewhere).
    void counterCallback(std::string_view name, std::string_view help, const Labels& labels,
                         std::function<double()> read);

    // Every family in registration order, in the text exposition format 0.0.4.
    std::string render() const;

private:
    enum class Kind { counter, gauge, histogram, status };
    struct Child {
        Labels labels;
        std::unique_ptr<Counter> counter;
        std::unique_ptr<Gauge> gauge;
        std::unique_ptr<Histogram> histogram;
        std::unique_ptr<StatusCounter> status;
        std::string statusLabel;
        std::function<double()> read;
    };
    struct Family {
        std::string name, help;
        Kind kind;
        std::deque<Child> children;
    };
    Child& child(std::string_view name, std::string_view help, Kind kind, const Labels& labels);

    mutable std::mutex mutex_;
    std::deque<Family> families_;
};

// Text of a sample value as the exposition format writes it: integers
// without a fraction, "+Inf", "-Inf", "NaN", otherwise the shortest form that
// reads back exactly.
std::string metricValueText(double v);

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view v);

// Upper bounds start, start*factor, ... (count of them).
std::vector<double> exponentialBuckets(double start, double factor, int count);

}  // namespace common
