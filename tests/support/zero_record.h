// The compact JSON text of a record in which every source failed: only the
// build target's names, the processor count and the timestamp are set, and
// every other field keeps its zero value (lists absent, so null).
#pragma once

#include <string>
#include <string_view>

namespace orvek::testing {

inline std::string zeroRecordJson(std::string_view os, std::string_view arch) {
  return std::string(R"({"hostname":"","os":")") + std::string(os) + R"(","arch":")" + std::string(arch) +
         R"(","uptime_seg":0,"uptime":"","ram":{"total_gb":0,"usado_gb":0,"libre_gb":0,"porcentaje":0},)"
         R"("swap":{"total_gb":0,"usado_gb":0,"porcentaje":0},"cpu":{"nucleos":4,"porcentaje":0},)"
         R"("discos":null,"load_avg":{"load1":0,"load5":0,"load15":0},"red":null,"tcp_conns":0,)"
         R"("top_procs":null,"reportado_en":"2024-05-06T07:08:09Z"})";
}

}  // namespace orvek::testing
