// /proc/net/tcp and tcp6: a header, then one row per socket with its inode
// in field 10; and the "socket:[N]" form of a descriptor's link.
//
// Properties: any file parses without reading out of bounds and yields only
// non-zero inodes, no more than it has lines; rows as the kernel prints them,
// IPv4 or IPv6, give back every non-zero inode in order; a link made from an
// inode gives it back.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux/proc_parse.h"

using namespace orvek::platform::linux_reader;
using orvek::fuzz::shown;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  std::vector<uint64_t> any;
  appendTcpInodes(whole, any);
  FUZZ_CHECK(any.size() <= static_cast<size_t>(std::count(whole.begin(), whole.end(), '\n')) + 1,
             "no more inodes than lines");
  for (uint64_t inode : any) FUZZ_CHECK(inode != 0, "no inode 0");
  (void)parseSocketLink(whole);

  FuzzedDataProvider in(data, size);
  const bool v6 = in.ConsumeBool();
  std::string text =
      v6 ? "  sl  local_address                         remote_address                        st "
           "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
         : "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
           "timeout inode\n";
  std::vector<uint64_t> want;
  const int rows = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < rows; ++i) {
    const uint64_t inode = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint64_t>();
    const uint32_t a = in.ConsumeIntegral<uint32_t>(), port = in.ConsumeIntegral<uint16_t>();
    const char* addr6 = "0000000000000000FFFF00000100007F";
    char row[512];
    char local[64], remote[64];
    if (v6) {
      std::snprintf(local, sizeof local, "%s:%04X", addr6, port);
      std::snprintf(remote, sizeof remote, "%s:%04X", addr6, in.ConsumeIntegral<uint16_t>());
    } else {
      std::snprintf(local, sizeof local, "%08X:%04X", a, port);
      std::snprintf(remote, sizeof remote, "%08X:%04X", in.ConsumeIntegral<uint32_t>(),
                    in.ConsumeIntegral<uint16_t>());
    }
    std::snprintf(
        row, sizeof row,
        "%4d: %s %s %02X %08X:%08X %02X:%08X %08X %5u %8d %" PRIu64 " %d %016" PRIx64 " %u %u %u %u %d\n", i,
        local, remote, in.ConsumeIntegralInRange(1, 12), in.ConsumeIntegral<uint32_t>(),
        in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegralInRange(0, 4), in.ConsumeIntegral<uint32_t>(),
        in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>() % 70000,
        in.ConsumeIntegralInRange(0, 100), inode, 1, in.ConsumeIntegral<uint64_t>(), 20u, 4u, 30u, 10u, -1);
    text += row;
    if (inode != 0) want.push_back(inode);
  }
  std::vector<uint64_t> got = {42};  // appended to, never replaced
  appendTcpInodes(text, got);
  got.erase(got.begin());
  FUZZ_CHECK(got == want, "every non-zero inode comes back, in order", shown(text));

  const uint64_t inode = in.ConsumeIntegral<uint64_t>();
  FUZZ_CHECK(parseSocketLink("socket:[" + std::to_string(inode) + "]") == inode,
             "a socket link gives its inode");
  return 0;
}
