// MetricsHandler: GET /metrics, every subsystem's figures in the Prometheus text format
// (version 0.0.4), for the monitoring the mail administrators already run. Reads the
// lock-free counters of the policy server, sign-in, reconcile and the HTTP router, the
// connection gauges of both listeners, and the process's memory and start time.
#pragma once

#include <string>

#include "http/router.h"

namespace twql::api {

class MetricsHandler {
public:
    // router: the route table whose answers are counted; it outlives the handler.
    explicit MetricsHandler(const http::Router& router) : router_(router) {}

    void Metrics(http::Context& c) const;

    // The scrape's text.
    std::string render() const;

private:
    const http::Router& router_;
};

}  // namespace twql::api
