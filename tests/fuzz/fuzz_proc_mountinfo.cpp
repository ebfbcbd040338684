// /proc/PID/mountinfo, whose mount points and sources may hold any byte but
// NUL; the kernel writes blank, tab, line break and backslash as \040,
// \011, \012 and \134 and every other byte as it is.
//
// Properties: any file parses without reading out of bounds, never into more
// entries than lines; the escapes decode back to the bytes they encode; and
// a line as the kernel prints it gives back its source, mount point, type
// and options byte for byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux/proc_parse.h"

using namespace orvek::platform::linux_reader;
using orvek::fuzz::shown;

namespace {

std::string mangle(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string anyBytes(FuzzedDataProvider& in, size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  std::erase(s, '\0');
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  const auto parts = parseMountinfo(whole);
  FUZZ_CHECK(parts.size() <= static_cast<size_t>(std::count(whole.begin(), whole.end(), '\n')) + 1,
             "no more entries than lines");
  FUZZ_CHECK(decodeOctalEscapes(whole).size() <= whole.size(), "decoding never lengthens a text");

  FuzzedDataProvider in(data, size);
  const std::string raw = anyBytes(in, 64);
  FUZZ_CHECK(decodeOctalEscapes(mangle(raw)) == raw, "escapes decode to the bytes they encode", shown(raw));

  const std::string mountpoint = "/" + anyBytes(in, 48);
  const std::string root = "/" + anyBytes(in, 16);
  std::string source = anyBytes(in, 32);
  if (source.empty()) source = "none";
  std::string fstype = anyBytes(in, 16);
  if (fstype.empty()) fstype = "ext4";
  static constexpr const char* kOptions[] = {"rw", "ro", "rw,relatime", "rw,nosuid,nodev,noexec,relatime"};
  const std::string options = kOptions[in.ConsumeIntegralInRange(0, 3)];
  static constexpr const char* kOptional[] = {"shared:7", "master:1", "propagate_from:3", "unbindable"};
  std::string optional;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
    optional += std::string(" ") + kOptional[in.ConsumeIntegralInRange(0, 3)];

  const std::string line = "36 35 98:0 " + mangle(root) + " " + mangle(mountpoint) + " " + options +
                           optional + " - " + mangle(fstype) + " " + mangle(source) + " rw,errors=continue\n";
  const std::string text = "22 1 0:21 / /proc rw shared:5 - proc proc rw\n" + line;
  const auto got = parseMountinfo(text);
  FUZZ_CHECK(got.size() == 2, "every line of a kernel's file is an entry", shown(text));
  FUZZ_CHECK(got[1].mountpoint == mountpoint, "the mount point comes back", shown(line));
  FUZZ_CHECK(got[1].device == source, "the source comes back", shown(line));
  FUZZ_CHECK(got[1].fstype == fstype, "the type comes back", shown(line));
  FUZZ_CHECK(got[1].options == options, "the options come back", shown(line));
  return 0;
}
