/*
 * Setters that fill a Response. Each answer method sets the status and marks the response written.
 * Body-carrying methods go through text(), which replaces Content-Type. redirect() leaves the body
 * untouched, while empty() clears it.
 */
#include "http/response.h"

namespace twql::http {

// Erasing first removes every value under the name, case-insensitively, so exactly one value
// remains.
void Response::setHeader(std::string_view name, std::string_view value) {
    headers.erase(std::string(name));
    headers.emplace(std::string(name), std::string(value));
}

void Response::removeHeader(std::string_view name) { headers.erase(std::string(name)); }

std::string Response::header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
}

void Response::json(int code, const Json& value) { text(code, kJsonContentType, jsonText(value)); }

void Response::json(int code, const OrderedJson& value) { text(code, kJsonContentType, jsonText(value)); }

void Response::text(int code, std::string_view contentType, std::string content) {
    status = code;
    setHeader("Content-Type", contentType);
    body = std::move(content);
    written = true;
}

void Response::data(int code, std::string_view contentType, std::string_view bytes) {
    text(code, contentType, std::string(bytes));
}

// The body is left as it was; only status and Location change.
void Response::redirect(int code, std::string_view location) {
    status = code;
    setHeader("Location", location);
    written = true;
}

void Response::empty(int code) {
    status = code;
    body.clear();
    written = true;
}

void Response::error(int code, std::string_view message) { json(code, Json{{"error", message}}); }

void Response::message(int code, std::string_view text) { json(code, Json{{"message", text}}); }

}  // namespace twql::http
