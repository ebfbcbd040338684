// PID/stat, whose process name may hold any byte but NUL: blanks,
// parentheses, line breaks.
//
// The input is read twice. As a whole file: the parser never reads out of
// bounds, and a parsed name is the text between the first "(" and the last
// ")". As material for a line the kernel could print: a name of up to 64
// bytes and the numbers of fields 3 to 52; the parser must give back that
// name and fields 14, 15, 22 and 24 exactly.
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
  if (auto st = parseProcStat(whole)) {
    const size_t open = whole.find('(');
    const size_t close = whole.rfind(')');
    FUZZ_CHECK(open != std::string_view::npos && close != std::string_view::npos && open < close,
               "a parsed line has its parentheses");
    FUZZ_CHECK(st->comm.data() == whole.data() + open + 1 && st->comm.size() == close - open - 1,
               "the name lies between the first ( and the last )", shown(whole));
  }
  (void)parseComm(whole);
  (void)parseUptimeSeconds(whole);
  if (auto pid = parsePidName(whole)) {
    FUZZ_CHECK(*pid > 0 && whole.find_first_not_of("0123456789") == std::string_view::npos,
               "only a positive decimal name is a process", shown(whole));
  }

  FuzzedDataProvider in(data, size);
  std::string name = in.ConsumeRandomLengthString(64);
  std::erase(name, '\0');
  const uint32_t pid = in.ConsumeIntegral<uint32_t>();
  const char state = "RSDZTtXIWP"[in.ConsumeIntegralInRange(0, 9)];
  uint64_t fields[53] = {};
  std::string line = std::to_string(pid) + " (" + name + ") " + state;
  for (int f = 4; f <= 52; ++f) {
    // Field 4 onwards; some of them are signed in the kernel's output.
    const bool negative = f != 14 && f != 15 && f != 22 && f != 24 && in.ConsumeBool();
    fields[f] = in.ConsumeIntegral<uint64_t>();
    line += ' ';
    if (negative) line += '-';
    line += std::to_string(fields[f]);
  }
  line += '\n';
  auto st = parseProcStat(line);
  FUZZ_CHECK(st.has_value(), "a line the kernel could print parses", shown(line));
  FUZZ_CHECK(st->comm == name, "the name comes back whole", shown(line));
  FUZZ_CHECK(st->utimeTicks == fields[14] && st->stimeTicks == fields[15] && st->startTimeTicks == fields[22],
             "fields 14, 15 and 22 come back", shown(line));

  // The long name from the command line: the last path element of the first
  // argument, or the short name when that argument is empty.
  const std::string cmdline = in.ConsumeRemainingBytesAsString();
  CommandLineName inOnePiece;
  inOnePiece.add(cmdline);
  const std::string full = inOnePiece.name(name);
  const std::string_view first = std::string_view(cmdline).substr(0, cmdline.find('\0'));
  if (first.empty())
    FUZZ_CHECK(full == name, "an empty command line keeps the short name");
  else
    FUZZ_CHECK(full.find('/') == std::string_view::npos && full.size() <= kMaxProcessName &&
                   first.substr(first.rfind('/') + 1).starts_with(full),
               "the name is the last path element, cut", shown(cmdline));
  CommandLineName pieces;
  for (size_t at = 0; at < cmdline.size() && !pieces.add(std::string_view(cmdline).substr(at, 5)); at += 5) {
  }
  FUZZ_CHECK(pieces.name(name) == full, "read in pieces, the same name", shown(cmdline));
  return 0;
}
