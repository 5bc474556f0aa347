// The host name the mail services present: the name in Postfix's banner and EHLO, which a
// TLS certificate must carry. One answer for the setup wizard and installer (self-signed
// pair, Postfix's myhostname), the reconcile (certificate choice, DMARC identity) and the
// About page, so that all of them name the same host.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace twql {

// Postfix's myhostname as set in /etc/postfix/main.cf (the last setting wins) when it is a
// plain name; otherwise the machine's fully qualified name (the operating system's host
// name, completed through the resolver when it has no dot, as `hostname --fqdn` does).
// "" when no candidate passes the host-name check.
std::string mailHostname();

// The myhostname value of main.cf text, "" when it sets none or one that refers to other
// parameters ($mydomain) or fails the host-name check.
std::string myhostnameOf(std::string_view mainCf);

// Every "name = value" setting of main.cf text, continuation lines joined with one space
// and comments skipped; the last setting of a name wins.
std::map<std::string, std::string> mainCfValues(std::string_view mainCf);

}  // namespace twql
