/*
 * Lookups on a request's maps that return a copy of the value, or an empty string when the name is
 * absent. An empty value and an absent name look the same except through hasQuery(). Header names
 * are compared without regard to case.
 */
#include "http/request.h"

#include <strings.h>

namespace twql::http {

// Through this comparison "content-type" and "Content-Type" are the same key in Headers.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
}

std::string Request::param(std::string_view name) const {
    auto it = params.find(std::string(name));
    return it == params.end() ? std::string() : it->second;
}

std::string Request::queryValue(std::string_view name) const {
    auto it = query.find(std::string(name));
    return it == query.end() ? std::string() : it->second;
}

bool Request::hasQuery(std::string_view name) const { return query.count(std::string(name)) > 0; }

std::string Request::value(std::string_view name) const {
    auto it = values.find(std::string(name));
    return it == values.end() ? std::string() : it->second;
}

std::string Request::formValue(std::string_view name) const {
    auto it = formFields.find(std::string(name));
    return it == formFields.end() ? std::string() : it->second;
}

}  // namespace twql::http
