// Binding JSON request bodies to request records. Unknown keys are ignored; a value of
// the wrong JSON type, or malformed JSON, fails with a message naming the field;
// "required" means present and non-empty (strings) or non-zero (numbers). Handlers
// answer 400 with the message.
//
//   auto body = JsonBody::parse(c.req.body);
//   if (!body) return c.res.error(400, body.error().message);
//   LoginRequest r;
//   body->string("username", r.username, Need::Required);
//   if (!body->ok()) return c.res.error(400, body->error());
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/client_json.h"
#include "core/error.h"
#include "core/json_text.h"

namespace twql::http {

enum class Need { Optional, Required };

class JsonBody {
public:
    // Fails as parseClientJson does (core/client_json.h: "invalid JSON: ...", also for
    // nesting deeper than kMaxJsonDepth),
    // "request body must be a JSON object", or 'field "x" must not contain a NUL byte' for a
    // NUL byte in any string under the top-level member x.
    static Result<JsonBody> parse(std::string_view text);

    bool has(std::string_view key) const;
    const Json& raw() const { return root_; }

    // Each binder leaves `out` unchanged when the key is absent (or null, for non-optional
    // targets), records the first failure and returns whether it succeeded.
    bool string(std::string_view key, std::string& out, Need need = Need::Optional);
    bool int64(std::string_view key, int64_t& out, Need need = Need::Optional);
    bool int32(std::string_view key, int32_t& out, Need need = Need::Optional);
    bool number(std::string_view key, double& out, Need need = Need::Optional);
    bool boolean(std::string_view key, bool& out);

    // Nullable targets: absent or null → nullopt.
    bool string(std::string_view key, std::optional<std::string>& out);
    bool int64(std::string_view key, std::optional<int64_t>& out);
    bool int32(std::string_view key, std::optional<int32_t>& out);
    bool number(std::string_view key, std::optional<double>& out);
    bool boolean(std::string_view key, std::optional<bool>& out);

    // Records 'field "x" is not allowed' for the first key outside `allowed` (routes that
    // change a record in part, where a misspelt field would otherwise change nothing).
    bool onlyKeys(std::initializer_list<std::string_view> allowed);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    explicit JsonBody(Json root) : root_(std::move(root)) {}
    const Json* find(std::string_view key) const;
    bool failField(std::string_view key, std::string_view what);
    template <class Int>
    bool integer(std::string_view key, Int& out, Need need);

    Json root_;
    std::string error_;
};

}  // namespace twql::http
