// Registration and rendering of the metrics families. Rendering takes the
// registry's lock (it is rare: one scrape every few seconds); recording never
// does.
#include "common/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace common {

// Holds the recording and rendering halves of the metrics. A registry lookup finds or makes a
// child, identified by family name, kind and labels, and hands back its counter, gauge or
// histogram, which callers then update with relaxed atomics and no lock. Rendering walks the same
// families under the registry's mutex, turns numbers into text through metricValueText and writes
// each line through appendSample. The histogram has one bucket more than it has bounds, and its
// bounds never change after construction, so observers and the renderer can read them without a
// lock.
Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)), buckets_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
    // Both the binary search in observe and the running total in render rely on ascending bounds.
    // Equal neighbours pass, and the second of them then stays at zero.
    if (!std::is_sorted(bounds_.begin(), bounds_.end())) throw std::invalid_argument("histogram bounds not sorted");
    for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double v) {
    // A bucket's bound is inclusive: "le" means less or equal.
    auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
    // With bounds {1, 2, 5}, a value of 2 goes to index 1 and a value of 7 to index 3, the extra
    // +Inf bucket, so the index is in range even past the last bound.
    buckets_[at].fetch_add(1, std::memory_order_relaxed);
    // The three updates are separate, so a concurrent scrape may see the bucket counted but the
    // sum not yet raised.
    sum_.fetch_add(v, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

// Buckets are loaded one by one while observers may still be adding, so the copy is not a snapshot
// of one instant. Callers should derive totals from this copy instead of reading the buckets
// again.
std::vector<std::uint64_t> Histogram::bucketCounts() const {
    std::vector<std::uint64_t> out(bounds_.size() + 1);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = buckets_[i].load(std::memory_order_relaxed);
    return out;
}

std::string metricValueText(double v) {
    // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf",
    // not as the format wants.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Whole numbers (byte counts, ids) read better without an exponent.
    if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) return std::to_string(static_cast<long long>(v));
    char buf[64];
    // Reached by fractions and by magnitudes of 2^53 and up. A whole 1000000 was returned above as
    // "1000000", where to_chars would pick the shorter "1e+06".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return "NaN";
    return std::string(buf, end);
}

// Works in one pass over the input, so a backslash added here is not escaped again. The
// surrounding quotes are added by appendLabels.
std::string escapeLabelValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Multiplies step by step: (0.001, 2, 4) gives 0.001, 0.002, 0.004, 0.008. A count of zero or less
// gives no bounds, which leaves a histogram with just its +Inf bucket.
std::vector<double> exponentialBuckets(double start, double factor, int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i, start *= factor) out.push_back(start);
    return out;
}

namespace {

// HELP text escapes only backslash and line feed.
std::string escapeHelp(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

void appendLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
    // With nothing to write, the braces are left out too, giving "name value".
    if (labels.empty() && extraName.empty()) return;
    out += '{';
    bool first = true;
    auto one = [&](std::string_view name, std::string_view value) {
        if (!first) out += ',';
        first = false;
        out += name;
        out += "=\"";
        out += escapeLabelValue(value);
        out += '"';
    };
    for (const auto& [name, value] : labels) one(name, value);
    // The extra pair carries "le" or the status code, so those need not be stored in the child's
    // own labels.
    if (!extraName.empty()) one(extraName, extraValue);
    out += '}';
}

// Writes one full line; name x, suffix _bucket, label a="b", extra le="0.5" and value 3 give
// x_bucket{a="b",le="0.5"} 3.
void appendSample(std::string& out, std::string_view name, std::string_view suffix, const Labels& labels,
                  const std::string& value, std::string_view extraName = {}, std::string_view extraValue = {}) {
    out += name;
    out += suffix;
    appendLabels(out, labels, extraName, extraValue);
    out += ' ';
    out += value;
    out += '\n';
}

}  // namespace

// The caller must hold mutex_; this does not lock, as the mutex is not recursive. Labels are
// compared as a vector, so the same pairs in another order make a second child. Both containers
// are deques because push_back there leaves references to existing elements valid.
MetricsRegistry::Child& MetricsRegistry::child(std::string_view name, std::string_view help, Kind kind,
                                               const Labels& labels) {
    auto family = std::find_if(families_.begin(), families_.end(), [&](const Family& f) { return f.name == name; });
    if (family == families_.end()) {
        families_.push_back(Family{std::string(name), std::string(help), kind, {}});
        family = std::prev(families_.end());
    } else if (family->kind != kind) {
        // Status and counter are different kinds here, although both render as "counter".
        throw std::logic_error("metric " + std::string(name) + " registered with two types");
    }
    for (Child& c : family->children)
        if (c.labels == labels) return c;
    // The new child has no value object yet; the calling method creates the one for its kind.
    family->children.push_back(Child{labels, nullptr, nullptr, nullptr, nullptr, {}, {}});
    return family->children.back();
}

Counter& MetricsRegistry::counter(std::string_view name, std::string_view help, const Labels& labels) {
    std::lock_guard lock(mutex_);
    Child& c = child(name, help, Kind::counter, labels);
    // A child is either recorded into or read by a callback. Once a callback is set no counter is
    // made, and the next line throws.
    if (!c.counter && !c.read) c.counter = std::make_unique<Counter>();
    if (!c.counter) throw std::logic_error("metric " + std::string(name) + " already read by a callback");
    return *c.counter;
}

Gauge& MetricsRegistry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
    std::lock_guard lock(mutex_);
    Child& c = child(name, help, Kind::gauge, labels);
    if (!c.gauge && !c.read) c.gauge = std::make_unique<Gauge>();
    if (!c.gauge) throw std::logic_error("metric " + std::string(name) + " already read by a callback");
    return *c.gauge;
}

Histogram& MetricsRegistry::histogram(std::string_view name, std::string_view help, std::vector<double> upperBounds,
                                      const Labels& labels) {
    std::lock_guard lock(mutex_);
    Child& c = child(name, help, Kind::histogram, labels);
    // The bounds matter only for the first call with these labels; later calls get the existing
    // histogram and their bounds are ignored.
    if (!c.histogram) c.histogram = std::make_unique<Histogram>(std::move(upperBounds));
    return *c.histogram;
}

StatusCounter& MetricsRegistry::statusCounter(std::string_view name, std::string_view help, std::string_view label) {
    std::lock_guard lock(mutex_);
    Child& c = child(name, help, Kind::status, {});
    if (!c.status) {
        c.status = std::make_unique<StatusCounter>();
        c.statusLabel = label;
    }
    return *c.status;
}

// A second registration with the same name and labels replaces the callback, and a later gauge()
// call for them throws.
void MetricsRegistry::gaugeCallback(std::string_view name, std::string_view help, const Labels& labels,
                                    std::function<double()> read) {
    std::lock_guard lock(mutex_);
    Child& c = child(name, help, Kind::gauge, labels);
    c.gauge.reset();
    c.read = std::move(read);
}

void MetricsRegistry::counterCallback(std::string_view name, std::string_view help, const Labels& labels,
                                      std::function<double()> read) {
    std::lock_guard lock(mutex_);
    Child& c = child(name, help, Kind::counter, labels);
    c.counter.reset();
    c.read = std::move(read);
}

std::string MetricsRegistry::render() const {
    // Callbacks run with this lock held, so one that calls back into the registry would deadlock.
    std::lock_guard lock(mutex_);
    std::string out;
    for (const Family& f : families_) {
        // Indexed by Kind, so the order must match the enum; the fourth entry is the status kind.
        static constexpr std::string_view typeNames[] = {"counter", "gauge", "histogram", "counter"};
        out += "# HELP " + f.name + ' ' + escapeHelp(f.help) + '\n';
        out += "# TYPE " + f.name + ' ' + std::string(typeNames[static_cast<int>(f.kind)]) + '\n';
        for (const Child& c : f.children) {
            if (c.read) {
                appendSample(out, f.name, "", c.labels, metricValueText(c.read()));
            } else if (c.counter) {
                // Printed as an integer, so large counts keep every digit instead of passing
                // through a double.
                appendSample(out, f.name, "", c.labels, std::to_string(c.counter->value()));
            } else if (c.gauge) {
                appendSample(out, f.name, "", c.labels, metricValueText(c.gauge->value()));
            } else if (c.status) {
                // Tries all 500 codes and skips those still at zero.
                for (unsigned code = StatusCounter::firstCode; code <= StatusCounter::lastCode; ++code) {
                    if (auto n = c.status->value(code))
                        appendSample(out, f.name, "", c.labels, std::to_string(n), c.statusLabel, std::to_string(code));
                }
            } else if (c.histogram) {
                const auto counts = c.histogram->bucketCounts();
                const auto& bounds = c.histogram->upperBounds();
                std::uint64_t cumulative = 0;
                for (std::size_t i = 0; i < counts.size(); ++i) {
                    // Turns separate counts into the running totals the format asks for: {2, 0, 1}
                    // with bounds {1, 5} gives 2 for le="1", 2 for le="5" and 3 for +Inf.
                    cumulative += counts[i];
                    std::string le = i < bounds.size() ? metricValueText(bounds[i]) : "+Inf";
                    appendSample(out, f.name, "_bucket", c.labels, std::to_string(cumulative), "le", le);
                }
                // The count is the +Inf bucket, so the two never disagree in one scrape.
                appendSample(out, f.name, "_sum", c.labels, metricValueText(c.histogram->sum()));
                appendSample(out, f.name, "_count", c.labels, std::to_string(cumulative));
            }
        }
    }
    return out;
}

}  // namespace common
