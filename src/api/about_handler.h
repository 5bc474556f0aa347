// AboutHandler: GET /api/v1/system/about, the server description shown in the dashboard's
// About dialog. Holds the version and build strings given at start-up.
#pragma once

#include <string>
#include <string_view>

#include "http/router.h"

namespace twql::api {

inline constexpr std::string_view kProductName = "Tarnwell Quayline";
inline constexpr std::string_view kCopyrightNotice = "Copyright \u00a9 Tarnwell Quayline contributors";
inline constexpr std::string_view kProductWebsite = "https://tarnwell-quayline.org";

class AboutHandler {
public:
    AboutHandler(std::string version, std::string build) : version_(std::move(version)), build_(std::move(build)) {}

    // 200 with app, version, build, copyright, website, hostname, os, postfix, dovecot;
    // the probes run on every request and never fail.
    void About(http::Context& c) const;

private:
    std::string version_;
    std::string build_;
};

}  // namespace twql::api
