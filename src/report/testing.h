// Hooks for the test suite only. The agent never calls them: they exist so
// that tests can trust a certificate authority made at test time and change
// the proxy environment between cases, although the client reads it once per
// process. Not thread-safe with respect to requests in flight.
#pragma once

#include <string>

namespace orvek::report::testing {

// Trusts the PEM certificates in `path` besides the system's roots, for
// every later request; an empty path goes back to the system's roots alone.
void setExtraCAFile(std::string path);

// Forgets the proxy settings read from the environment, so that the next
// request reads the environment again.
void resetProxyEnvironment();

}  // namespace orvek::report::testing
