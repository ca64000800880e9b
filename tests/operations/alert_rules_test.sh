#!/usr/bin/env bash
# The alert rules pass promtool's check, and each rule fires (and stays
# silent) as its series-based tests say.
set -euo pipefail
cd "$(dirname "$0")"
command -v promtool >/dev/null || { echo "promtool not found (scripts/setup installs prometheus)" >&2; exit 1; }
promtool check rules ../../packaging/prometheus-alerts.yml
promtool test rules prometheus-alerts-test.yml
