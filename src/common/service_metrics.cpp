// Names, help texts and bucket bounds of the service's metrics.
#include "common/service_metrics.hpp"

namespace common {

// Binds the service's metric names to objects in the registry. Constructing ServiceMetrics
// registers its fixed families and keeps references to the returned objects, so recording later
// needs neither a name lookup nor the registry's lock. Gauges over live state are added afterwards
// through liveGauge. Names pass through prefixed() exactly once, so callers give them bare. The
// registry must outlive the ServiceMetrics object, which holds references into it.
std::string prefixed(std::string_view name) { return std::string(metricPrefix) + std::string(name); }

namespace {

// Both calls name the same family; the second finds it and adds another child, so the two samples
// share one HELP and TYPE header. Braced initialisation runs left to right, which puts http before
// udp in the output.
ByTransport byTransport(MetricsRegistry& r, std::string_view name, std::string_view help) {
    return ByTransport{r.counter(prefixed(name), help, {{"transport", "http"}}),
                       r.counter(prefixed(name), help, {{"transport", "udp"}})};
}

// The constructor calls this once per reason, and each call adds a child to the same family. A new
// reason needs only another call with its own text.
Counter& skipped(MetricsRegistry& r, std::string_view reason) {
    return r.counter(prefixed("records_skipped_total"), "Records not stored because of their ident.",
                     {{"reason", std::string(reason)}});
}

// 1 ms to about 33 s, doubling.
std::vector<double> secondsBuckets() { return exponentialBuckets(0.001, 2, 16); }

}  // namespace

// The members are references, so they must be bound in this list. They are initialised in the
// order the class declares them, which is also the order the families are rendered in. Registering
// here makes plain counters show up as 0 before their first event, while the status counter shows
// no sample until a code is seen. Reusing a name with another kind would throw from this
// constructor.
ServiceMetrics::ServiceMetrics(MetricsRegistry& registry)
    : httpRequests(registry.statusCounter(prefixed("http_requests_total"),
                                          "HTTP requests answered on the intake port, by status code.", "code")),
      recordsReceived(byTransport(registry, "records_received_total", "Records decoded from received payloads.")),
      rowsStored(byTransport(registry, "rows_stored_total", "Rows committed to the record table.")),
      rowsRefused(byTransport(registry, "rows_refused_total", "Rows the database refused for their data.")),
      skippedNoIdent(skipped(registry, "no_ident")),
      skippedEmptyIdent(skipped(registry, "empty_ident")),
      skippedNotEncodable(skipped(registry, "not_encodable")),
      batchesRolledBack(registry.counter(prefixed("batches_rolled_back_total"), "Batch transactions rolled back.")),
      transactionRetries(
          registry.counter(prefixed("transaction_retries_total"), "Batch transactions run again after a failure.")),
      udpDatagramsReceived(registry.counter(prefixed("udp_datagrams_received_total"), "UDP datagrams received.")),
      udpDatagramsDropped(registry.counter(prefixed("udp_datagrams_dropped_total"),
                                           "UDP datagrams dropped because the waiting backlog was full.")),
      receivedBytes(byTransport(registry, "received_bytes_total", "Payload bytes received (bodies and datagrams).")),
      deadLetterDropped(registry.counter(prefixed("dead_letter_dropped_total"),
                                         "Dead-letter entries not written because the file reached its size bound.")),
      sourceRefusals(byTransport(registry, "source_refusals_total",
                                 "Connections and datagrams refused because their source is not allowed.")),
      tlsHandshakeFailures(registry.counter(prefixed("tls_handshake_failures_total"),
                                            "TLS handshakes on the intake port that failed or timed out.")),
      authRefusals(registry.counter(prefixed("auth_refusals_total"),
                                    "Requests refused with 401 for lack of an accepted token.")),
      batchRecords(registry.histogram(prefixed("batch_records"), "Records per stored batch.",
                                      {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000})),
      batchStoreSeconds(
          registry.histogram(prefixed("batch_store_seconds"), "Time to store one batch.", secondsBuckets())),
      poolWaitSeconds(registry.histogram(prefixed("pool_wait_seconds"), "Time a caller waited for a connection.",
                                         secondsBuckets())),
      registry_(registry) {}

// The callback runs during render with the registry's lock held, so it must not register or render
// metrics itself, and whatever it captures must stay alive as long as the registry can be
// rendered. Repeating a name with equal labels replaces the earlier callback.
void ServiceMetrics::liveGauge(std::string_view name, std::string_view help, const Labels& labels,
                               std::function<double()> read) {
    registry_.gaugeCallback(prefixed(name), help, labels, std::move(read));
}

}  // namespace common
