// /proc/stat: the CPU total on the first line and the boot time; the same
// bytes also go through the loadavg and os-release parsers.
//
// Properties: any file parses or fails without reading out of bounds; a file
// as the kernel prints it, with 4 to 10 CPU states (old kernels print fewer),
// gives back each counter, 0 for the missing ones, and the boot time.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux/proc_parse.h"

using namespace orvek::platform::linux_reader;
using orvek::fuzz::shown;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  if (parseCpuTimes(whole)) {
    std::string_view rest = whole;
    std::string_view first = nextLine(rest);
    FUZZ_CHECK(nextField(first) == "cpu", "only a first line that starts with cpu parses", shown(whole));
  }
  (void)parseBootTime(whole);
  (void)parseLoadavg(whole);
  const OsRelease os = parseOsRelease(whole);
  for (const std::string* v : {&os.id, &os.versionId}) {
    FUZZ_CHECK(v->find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ\"'") == std::string::npos,
               "os-release values are lower case without quotes", shown(*v));
  }
  FUZZ_CHECK(os.versionId.find_first_of(" \t\n\r\v\f") == std::string::npos, "VERSION_ID has no white space",
             shown(os.versionId));

  FuzzedDataProvider in(data, size);
  const int states = in.ConsumeIntegralInRange(4, 10);
  uint64_t v[10] = {};
  std::string text = "cpu ";
  for (int i = 0; i < states; ++i) {
    v[i] = in.ConsumeIntegral<uint64_t>();
    text += ' ' + std::to_string(v[i]);
  }
  text += "\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 12 0 0\nctxt 99\n";
  const uint64_t btime = in.ConsumeIntegral<uint64_t>();
  text += "btime " + std::to_string(btime) + "\nprocesses 5\n";

  auto t = parseCpuTimes(text);
  FUZZ_CHECK(t.has_value(), "a kernel's stat file parses", shown(text));
  FUZZ_CHECK(t->user == v[0] && t->nice == v[1] && t->system == v[2] && t->idle == v[3] &&
                 t->iowait == v[4] && t->irq == v[5] && t->softirq == v[6] && t->steal == v[7] &&
                 t->guest == v[8] && t->guestNice == v[9],
             "every CPU counter comes back", shown(text));
  auto b = parseBootTime(text);
  FUZZ_CHECK(b && *b == btime, "the boot time comes back", shown(text));
  return 0;
}
