// /proc/net/dev: two header lines, then "name: 16 counters" per interface.
//
// Properties: any file parses without reading out of bounds, into no more
// entries than lines; a file as the kernel prints it, with names that Linux
// allows (up to 15 bytes, no blank, '/' or ':'), gives back every interface
// in order with its four counters.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux/proc_parse.h"

using namespace orvek::platform::linux_reader;
using orvek::fuzz::shown;

namespace {

struct Row {
  std::string name;
  uint64_t v[16];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  const auto any = parseNetDev(whole);
  FUZZ_CHECK(any.size() <= static_cast<size_t>(std::count(whole.begin(), whole.end(), '\n')) + 1,
             "no more entries than lines");
  for (const auto& c : any) FUZZ_CHECK(!c.name.empty(), "no entry without a name");

  FuzzedDataProvider in(data, size);
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
      "colls "
      "carrier compressed\n";
  std::vector<Row> rows;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    Row r;
    r.name = in.ConsumeRandomLengthString(15);
    std::erase_if(r.name, [](char c) {
      return c == '\0' || c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c));
    });
    if (r.name.empty()) r.name = "eth0";
    char head[32];
    std::snprintf(head, sizeof head, "%6s:", r.name.c_str());
    text += head;
    for (auto& x : r.v) {
      x = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegral<uint16_t>();
      text += ' ' + std::to_string(x);
    }
    text += '\n';
    rows.push_back(r);
  }
  const auto got = parseNetDev(text);
  FUZZ_CHECK(got.size() == rows.size(), "every interface line is an entry", shown(text));
  for (size_t i = 0; i < rows.size(); ++i) {
    FUZZ_CHECK(got[i].name == rows[i].name, "the name comes back", shown(text));
    FUZZ_CHECK(got[i].bytesRecv == rows[i].v[0] && got[i].packetsRecv == rows[i].v[1] &&
                   got[i].bytesSent == rows[i].v[8] && got[i].packetsSent == rows[i].v[9],
               "the counters come back", shown(text));
  }
  return 0;
}
