// PID/statm: "size resident shared text lib data dt".
//
// Properties: any file parses or fails without reading out of bounds; a line
// as the kernel prints it gives back its second number.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux/proc_parse_process.h"

using namespace orvek::platform::linux_reader;
using orvek::fuzz::shown;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  (void)parseStatmResidentPages(whole);

  FuzzedDataProvider in(data, size);
  uint64_t v[7];
  std::string line;
  for (int i = 0; i < 7; ++i) {
    v[i] = in.ConsumeIntegral<uint64_t>();
    if (i) line += ' ';
    line += std::to_string(v[i]);
  }
  line += '\n';
  auto resident = parseStatmResidentPages(line);
  FUZZ_CHECK(resident && *resident == v[1], "the resident field comes back", shown(line));
  return 0;
}
