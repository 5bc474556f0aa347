// cpp-httplib builds the regular expression that parses a response's status line on its
// first use, inside its own (uninstrumented) library. ThreadSanitizer cannot see that
// one-time initialisation's guard, so clients that read their first answers on several
// threads at once are reported as racing on it. The test clients' factories call
// warmUpHttpClient() first: the first call in a process reads one answer from a throwaway
// loopback listener, and every later client happens after it.
#pragma once

namespace twql::test {

void warmUpHttpClient();

}  // namespace twql::test
