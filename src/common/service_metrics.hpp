// The service's own metrics, named once so that dashboards can rely on them:
// every family carries the prefix telematics_receiver_. main creates one
// ServiceMetrics and passes it to whoever records; the live gauges (pool,
// UDP backlog, open connections, id headroom) are callbacks the owner of
// that state registers with liveGauge().
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/metrics.hpp"

namespace common {

inline constexpr std::string_view metricPrefix = "telematics_receiver_";

// A counter pair by transport, so the hot path picks one without a lookup.
struct ByTransport {
    Counter& http;
    Counter& udp;
    Counter& of(bool isUdp) { return isUdp ? udp : http; }
};

class ServiceMetrics {
public:
    explicit ServiceMetrics(MetricsRegistry& registry);

    MetricsRegistry& registry() { return registry_; }

    // Registers a gauge read at scrape time, e.g. liveGauge("pool_connections",
    // help, {{"state", "open"}}, ...). The name is given without the prefix.
    void liveGauge(std::string_view name, std::string_view help, const Labels& labels, std::function<double()> read);

    StatusCounter& httpRequests;   // by status code of the reply
    ByTransport recordsReceived;   // records decoded from a payload
    ByTransport rowsStored;        // rows committed
    ByTransport rowsRefused;       // rows the database refused for their data
    Counter& skippedNoIdent;       // records_skipped_total{reason="no_ident"}
    Counter& skippedEmptyIdent;    // {reason="empty_ident"}
    Counter& skippedNotEncodable;  // {reason="not_encodable"}
    Counter& batchesRolledBack;
    Counter& transactionRetries;
    Counter& udpDatagramsReceived;
    Counter& udpDatagramsDropped;
    ByTransport receivedBytes;   // request bodies and datagrams
    Counter& deadLetterDropped;  // entries not written: the file reached its bound
    ByTransport sourceRefusals;  // connections and datagrams from outside the allow-list
    Counter& tlsHandshakeFailures;
    Counter& authRefusals;         // requests without an accepted token
    Histogram& batchRecords;       // records per stored batch
    Histogram& batchStoreSeconds;  // time to store one batch
    Histogram& poolWaitSeconds;    // time a caller waited for a pooled connection

private:
    MetricsRegistry& registry_;
};

std::string prefixed(std::string_view name);

}  // namespace common
