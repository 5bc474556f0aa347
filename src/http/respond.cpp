/*
 * Builds the nested error object with its keys in the order code, message, hint, writes it as JSON
 * and aborts the context.
 */
#include "http/respond.h"

namespace twql::http {

void RespondError(Context& c, int status, std::string_view code, std::string_view message, std::string_view hint) {
    OrderedJson inner;
    inner["code"] = code;
    inner["message"] = message;
    if (!hint.empty()) inner["hint"] = hint;
    OrderedJson body;
    body["error"] = std::move(inner);
    c.res.json(status, body);
    c.abort();
}

}  // namespace twql::http
