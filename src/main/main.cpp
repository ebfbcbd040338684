#include "main/loop.h"

// GnuTLS is in the process only because dependencies of the HTTP library link
// it; the agent's own TLS is OpenSSL's and nothing in the agent calls GnuTLS.
// Unless the program defines this hook and it answers non-zero, GnuTLS sets
// itself up from a load-time constructor (random generator, ASN.1 tables,
// crypto back ends): some 130 kB of heap and 0.9 MB of code paged in, held
// for the life of the process. A library that does use GnuTLS still can, by
// calling gnutls_global_init() itself. The symbol is exported from the
// executable (see CMakeLists.txt) so that the library's call reaches it.
extern "C" int _gnutls_global_init_skip() { return 1; }  // NOLINT(bugprone-reserved-identifier)

int main(int argc, char** argv) { return orvek::agent::runAgent(argc, argv); }
