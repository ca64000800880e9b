// What the receivers report besides their console and log lines: the
// counters the admin port shows and the dead-letter file. Both are optional
// (null: not wanted); main owns them and they outlive the receivers.
#pragma once

#include "common/service_metrics.hpp"
#include "intake/dead_letter.hpp"

namespace intake {

struct IntakeObservers {
    common::ServiceMetrics* metrics = nullptr;
    DeadLetterFile* deadLetters = nullptr;
};

}  // namespace intake
