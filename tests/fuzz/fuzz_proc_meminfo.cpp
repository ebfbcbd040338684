// /proc/meminfo and the memory and swap figures made from it.
//
// Properties: any file gives figures that make sense when it gives any
// (used within total, percentages from 0 to 100 up to the last bit of
// 100 x used / total in double); a file as the kernel
// prints it gives back each value, in bytes, or no value when the byte
// count does not fit in 64 bits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux/proc_parse.h"

using namespace orvek::platform::linux_reader;
using orvek::fuzz::shown;

namespace {

// 100 x used / total may round a hair above 100 when used == total.
constexpr double kMaxPercent = 100 * (1 + 4 * std::numeric_limits<double>::epsilon());

void checkFigures(const Meminfo& mi, std::string_view text) {
  if (auto m = memoryStats(mi)) {
    FUZZ_CHECK(m->usedBytes <= m->totalBytes, "memory in use is within the total", shown(text));
    FUZZ_CHECK(m->usedPercent >= 0 && m->usedPercent <= kMaxPercent, "memory percentage from 0 to 100",
               shown(text));
  }
  if (auto s = swapStats(mi)) {
    FUZZ_CHECK(s->usedBytes <= s->totalBytes, "swap in use is within the total", shown(text));
    FUZZ_CHECK(s->usedPercent >= 0 && s->usedPercent <= kMaxPercent, "swap percentage from 0 to 100",
               shown(text));
  }
}

std::optional<uint64_t> kib(uint64_t v) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(v, 1024, &out)) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  checkFigures(parseMeminfo(whole), whole);

  FuzzedDataProvider in(data, size);
  static constexpr const char* kKeys[] = {"MemTotal", "MemFree",   "MemAvailable", "Buffers",        "Cached",
                                          "Inactive", "SwapTotal", "SwapFree",     "HugePages_Total"};
  std::optional<uint64_t> want[9];
  std::string text;
  for (int i = 0; i < 9; ++i) {
    if (!in.ConsumeBool()) continue;  // the key is missing
    const uint64_t v = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegral<uint32_t>();
    const bool pages = i == 8;  // a count without unit
    std::string key = std::string(kKeys[i]) + ":";
    key.resize(16, ' ');
    text += key + std::to_string(v) + (pages ? "\n" : " kB\n");
    want[i] = pages ? std::optional<uint64_t>(v) : kib(v);
  }
  const Meminfo mi = parseMeminfo(text);
  FUZZ_CHECK(mi.memTotalBytes == want[0] && mi.memFreeBytes == want[1] && mi.memAvailableBytes == want[2] &&
                 mi.inactiveBytes == want[5] && mi.swapTotalBytes == want[6] && mi.swapFreeBytes == want[7],
             "every value comes back in bytes", shown(text));
  checkFigures(mi, text);
  return 0;
}
