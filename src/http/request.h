// Our request type: what a handler may see of an HTTP request. The protocol library
// stays behind src/http/server.cpp; nothing else includes it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"

namespace twql::http {

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct FormFile {
    std::string filename;
    std::string contentType;
    std::string content;
};

// What became of a body the router asked the listener for.
enum class BodyStatus { Ok, TooLarge, Gone };

struct Request {
    std::string method;
    std::string path;      // decoded path, no query
    std::string rawQuery;  // text after "?", undecoded
    Headers headers;
    std::multimap<std::string, std::string> query;        // decoded query parameters
    std::multimap<std::string, std::string> formFields;   // multipart or urlencoded fields
    std::multimap<std::string, FormFile> formFiles;       // multipart files
    std::string body;
    // Set by the listener when the body has not been read yet: reads it into `body`, or
    // refuses it when it is (or announces itself) larger than the limit. The router
    // calls it once the middleware has passed the request, right before the handler.
    std::function<BodyStatus(std::size_t limit)> readBody;
    std::string remoteAddr;  // the TCP peer's IP address, without port

    std::map<std::string, std::string> params;  // path parameters (":id", "*filepath")
    std::map<std::string, std::string> values;  // set by middleware ("auth_method", "username")

    // Until when the handler's database and tool work may run; set by the application's
    // first middleware, unbounded otherwise.
    Deadline deadline = Deadline::none();

    std::string header(std::string_view name) const;  // first value or ""
    std::string param(std::string_view name) const;
    std::string queryValue(std::string_view name) const;
    bool hasQuery(std::string_view name) const;
    std::string value(std::string_view name) const;
    std::string formValue(std::string_view name) const;
};

}  // namespace twql::http
