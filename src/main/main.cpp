#include <openssl/ssl.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "exec/end_signals.h"
#include "main/loop.h"

// In the dynamic build (the sanitizer and fuzz builds; the static agent has
// no GnuTLS at all), GnuTLS is in the process only because dependencies of
// the HTTP library link it; the agent's own TLS is OpenSSL's and nothing in
// the agent calls GnuTLS. Unless the program defines this hook and it
// answers non-zero, GnuTLS sets itself up from a load-time constructor
// (random generator, ASN.1 tables, crypto back ends): some 100 kB of heap and
// 0.9 MB of code paged in, held for the life of the process. A library that does use GnuTLS still can, by
// calling gnutls_global_init() itself. The symbol is exported from the
// executable (see CMakeLists.txt) so that the library's call reaches it.
extern "C" int _gnutls_global_init_skip() { return 1; }  // NOLINT(bugprone-reserved-identifier)

namespace {

// The agent's memory holds the token from the moment it reads the
// configuration. Before that, wherever it runs (by hand, in a container that
// sets no core limit, under a unit that forgets LimitCORE=0): no core file
// at all, soft and hard limit both, so that a crash cannot leave the token
// on disk or hand it to a core pipe; and not dumpable, so that no process of
// the same user without CAP_SYS_PTRACE may read its memory or environment
// through /proc/PID either. The process keeps reading its own /proc/self
// entries, which the kernel always allows for the process itself. Neither
// call can fail for these arguments, and a failure would change nothing
// about what the agent reports, so their results are not checked.
void keepMemoryPrivate() {
  const rlimit noCore{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace

// The TLS policy is the agent's own (TLS 1.2 and 1.3, set on every
// connection), not the host's: OpenSSL is set up here, before the HTTP
// library does it, without reading any configuration file (openssl.cnf or
// OPENSSL_CONF), so that no host file can name a provider or an engine to be
// loaded into the process as a shared object.
//
// SIGTERM and SIGINT end the agent at once, with a program it runs (renice),
// also as PID 1 of a container, where the kernel would drop them unhandled.
int main(int argc, char** argv) {
  keepMemoryPrivate();
  orvek::exec::installEndSignals();
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  return orvek::agent::runAgent(argc, argv);
}
