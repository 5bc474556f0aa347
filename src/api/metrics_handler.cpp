/*
 * Builds the Prometheus text of one scrape from the counters of the policy server, sign-in,
 * reconcile and the HTTP router, followed by the connection gauges and process figures. Each
 * helper declares a family's type and help text before writing its samples, so the samples follow
 * their header. render fills a fresh Exposition on every call and returns its text as the body;
 * nothing is kept between scrapes.
 */
#include "api/metrics_handler.h"

#include <array>

#include "auth/login_throttle.h"
#include "core/metrics.h"
#include "http/server.h"
#include "mailconf/reconcile.h"
#include "policy/policy_metrics.h"

namespace twql::api {

namespace {

// Index i of a route's byClass counters is reported under kStatusClasses[i], so byClass[3] becomes
// code="4xx".
constexpr std::array<std::string_view, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};

void policyFamilies(metrics::Exposition& out) {
    const auto& policy = policy::policyMetrics();
    out.family("twql_policy_decisions_total", "counter", "Policy answers sent, by action and by the rule that gave it.");
    // Every Decision from 0 to kDecisionCount-1 gets one sample labelled by its action and rule,
    // even when its count is zero.
    for (std::size_t i = 0; i < policy::kDecisionCount; ++i) {
        auto d = static_cast<policy::Decision>(i);
        out.sample("twql_policy_decisions_total",
                   {{"action", policy::decisionAction(d)}, {"rule", policy::decisionRule(d)}},
                   policy.decisions[i].value());
    }
    out.family("twql_policy_answer_seconds", "histogram",
               "Time from a policy request's last line until its answer was ready.");
    out.histogram("twql_policy_answer_seconds", {}, policy.answerSeconds);
    out.family("twql_policy_database_errors_total", "counter",
               "Policy database statements that failed, by cause (error or deadline expiry).");
    out.sample("twql_policy_database_errors_total", {{"cause", "error"}}, policy.databaseErrors.value());
    out.sample("twql_policy_database_errors_total", {{"cause", "deadline"}}, policy.databaseDeadlines.value());
    out.family("twql_policy_deadline_dunno_total", "counter",
               "Policy requests answered DUNNO because the database had not answered by their deadline.");
    // This reads the same counter as the Deadline decision's sample in
    // twql_policy_decisions_total, exposed again under its own name.
    out.sample("twql_policy_deadline_dunno_total", {},
               policy.decisions[static_cast<std::size_t>(policy::Decision::Deadline)].value());
}

void signInFamilies(metrics::Exposition& out) {
    const auto& signIn = auth::signInMetrics();
    out.family("twql_signin_failures_total", "counter", "Failed sign-ins and wrong setup codes.");
    out.sample("twql_signin_failures_total", {}, signIn.failures.value());
    out.family("twql_signin_lockouts_total", "counter", "Client addresses locked out after repeated failed sign-ins.");
    out.sample("twql_signin_lockouts_total", {}, signIn.lockouts.value());
}

void reconcileFamilies(metrics::Exposition& out) {
    const auto& reconcile = mailconf::reconcileMetrics();
    out.family("twql_reconcile_runs_total", "counter", "Reconcile runs, by outcome.");
    out.sample("twql_reconcile_runs_total", {{"outcome", "success"}}, reconcile.succeeded.value());
    out.sample("twql_reconcile_runs_total", {{"outcome", "failure"}}, reconcile.failed.value());
    out.family("twql_reconcile_duration_seconds", "histogram", "Duration of reconcile runs.");
    out.histogram("twql_reconcile_duration_seconds", {}, reconcile.durationSeconds);
}

void httpFamilies(metrics::Exposition& out, const http::Router& router) {
    out.family("twql_http_responses_total", "counter", "HTTP answers, by route and status class.");
    // Used for both matched routes and the unmatched bucket, so both skip zero classes the same
    // way.
    auto classes = [&](std::string_view method, std::string_view route, const http::StatusCounts& counts) {
        for (std::size_t i = 0; i < kStatusClasses.size(); ++i) {
            uint64_t n = counts.byClass[i].value();
            // Classes a route never answered stay out: five series for each of ~100 routes
            // would be mostly zeros.
            if (n == 0) continue;
            out.sample("twql_http_responses_total", {{"method", method}, {"route", route}, {"code", kStatusClasses[i]}},
                       n);
        }
    };
    // Routes are labelled by their pattern, so each route keeps a single set of series whatever
    // path values arrive.
    for (const auto& r : router.routes()) classes(r.method, r.pattern, *r.answers);
    // Requests that matched no route are counted with an empty method and the route "unmatched".
    classes("", "unmatched", router.unmatchedAnswers());
}

}  // namespace

// Families appear in the scrape text in the order they are written here.
std::string MetricsHandler::render() const {
    metrics::Exposition out;
    policyFamilies(out);
    signInFamilies(out);
    reconcileFamilies(out);
    httpFamilies(out, router_);
    out.family("twql_open_connections", "gauge", "Connections open right now, by listener.");
    // The two listeners' gauges come from separate counters but share one family, told apart by
    // the listener label.
    out.sample("twql_open_connections", {{"listener", "http"}}, http::openHttpConnections().value());
    out.sample("twql_open_connections", {{"listener", "policy"}}, policy::policyMetrics().openConnections.value());
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.sample("process_resident_memory_bytes", {}, metrics::residentMemoryBytes());
    out.family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
    out.sample("process_start_time_seconds", {}, metrics::processStartSeconds());
    return out.text();
}

void MetricsHandler::Metrics(http::Context& c) const { c.res.text(200, metrics::kContentType, render()); }

}  // namespace twql::api
