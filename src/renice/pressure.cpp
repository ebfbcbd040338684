// Placeholder: replaced by the real step.
#include "renice/pressure.h"

namespace orvek::renice {
std::string cpuPressureStep(const agent::Config&, const metrics::Metricas&, int64_t& consecAlto,
                            const ProgramRunner&) {
  consecAlto = 0;
  return {};
}
}  // namespace orvek::renice
