// Real PEM material for tests: a fresh key and a self-signed certificate for a host name,
// with the validity the test asks for.
#pragma once

#include <chrono>
#include <string>

namespace twql::test {

struct TestPair {
    std::string certPem;  // one "CERTIFICATE" block
    std::string keyPem;   // one "PRIVATE KEY" block (PKCS #8)
    std::chrono::system_clock::time_point notAfter;  // whole seconds
};

// An EC P-256 key (fast to make) and a certificate valid from notBefore to notAfter.
TestPair makeTestPair(const std::string& hostname, std::chrono::system_clock::time_point notBefore,
                      std::chrono::system_clock::time_point notAfter);
// Valid from an hour ago for thirty days.
TestPair makeTestPair(const std::string& hostname);

}  // namespace twql::test
