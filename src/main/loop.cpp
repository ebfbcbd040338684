// Placeholder: replaced by the real loop.
#include "main/loop.h"

namespace orvek::agent {
Ticker::Ticker(platform::Clock& clock, std::chrono::nanoseconds period)
    : clock_(clock), period_(period), start_(clock.steadyNow()) {}
void Ticker::wait() {}
void reportar(const Config&, int64_t&, CycleDeps&) {}
int runAgent(int, char**) { return 0; }
}  // namespace orvek::agent
