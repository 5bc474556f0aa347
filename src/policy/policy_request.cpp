/*
 * Fills a Request from policy lines and reads its numeric attributes. applyLine keeps the six
 * known names and drops everything else. decimalOrZero turns the kept text into numbers, with
 * every unreadable value collapsing to 0.
 */
#include "policy/policy_request.h"

#include <charconv>

namespace twql::policy {

void Request::clear() {
    // std::string::clear keeps the capacity, so the next request reuses the same allocations.
    request.clear();
    sasl_username.clear();
    encryption_protocol.clear();
    size.clear();
    recipient_count.clear();
    instance.clear();
}

void Request::applyLine(std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string_view name = line.substr(0, eq);
    // The value is kept exactly as sent, with no trimming. "size=" stores an empty value.
    std::string_view value = line.substr(eq + 1);
    std::string* field = nullptr;
    if (name == "request")
        field = &request;
    else if (name == "sasl_username")
        field = &sasl_username;
    else if (name == "encryption_protocol")
        field = &encryption_protocol;
    else if (name == "size")
        field = &size;
    else if (name == "recipient_count")
        field = &recipient_count;
    else if (name == "instance")
        field = &instance;
    if (field != nullptr) field->assign(value);
}

std::int64_t decimalOrZero(std::string_view text) {
    // std::from_chars rejects a leading '+', so it is stripped first. "+42" reads 42 and "-3"
    // reads -3.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return 0;  // "+-5" is not a number
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A partial parse ("12abc"), an out-of-range value or empty text all give 0.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

}  // namespace twql::policy
