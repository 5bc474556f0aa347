// Our response type. A handler sets status, headers and body, or installs a stream
// writer for answers that are sent piece by piece (server-sent events).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "http/request.h"

namespace twql::http {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Handed to a stream writer; write() returns false once the client is gone.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual bool write(std::string_view data) = 0;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::function<void(StreamSink&)> stream;  // set for streamed answers
    bool written = false;                     // a handler produced an answer

    void setHeader(std::string_view name, std::string_view value);  // replaces
    void removeHeader(std::string_view name);
    std::string header(std::string_view name) const;

    void json(int code, const Json& value);
    void json(int code, const OrderedJson& value);
    void text(int code, std::string_view contentType, std::string body);
    void data(int code, std::string_view contentType, std::string_view bytes);
    void redirect(int code, std::string_view location);
    void empty(int code);

    // Plain error body {"error": message} and confirmation body {"message": text}.
    void error(int code, std::string_view message);
    void message(int code, std::string_view text);
};

}  // namespace twql::http
