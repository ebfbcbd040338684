// Churn-and-soak run of the collection: many collections in one process
// with the system's own reader, while child processes start and exit in
// quick succession and loopback sockets open and close around it, so that
// processes and descriptors vanish in the middle of the reader's scans.
//
// It counts its own open descriptors before the first collection and after
// the last, and its threads and resident memory once the warm-up is over and
// at the end (the disk sampler keeps its pool of worker threads from its first
// collection on). The warm-up lasts at least `--warmup`
// collections and `--warmup-s` seconds, so that the buffers the reader
// keeps have grown to the largest tables they hold (the TCP tables change
// with the machine's connections); `--collections` more follow it. Exit
// status 0 when no descriptor or thread was left behind and the memory grew
// by no more than the allowed amount, 1 otherwise, 2 on a bad command line.
//
//   orvek-soak [--collections N] [--warmup N] [--warmup-s N] [--cpu-ms N] [--churners N]
//              [--max-growth-kib N]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "metrics/collect.h"
#include "metrics/json.h"
#include "platform/system_reader.h"

namespace {

using namespace orvek;
using std::chrono::steady_clock;

struct Settings {
  int64_t collections = 1000;
  int64_t warmup = 100;
  int64_t warmupSeconds = 20;
  int64_t cpuMs = 2;
  int64_t churners = 2;  // each alternates process and socket churn
  int64_t maxGrowthKiB = 1024;
};

bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    int64_t* target = a == "--collections"      ? &s.collections
                      : a == "--warmup"         ? &s.warmup
                      : a == "--warmup-s"       ? &s.warmupSeconds
                      : a == "--cpu-ms"         ? &s.cpuMs
                      : a == "--churners"       ? &s.churners
                      : a == "--max-growth-kib" ? &s.maxGrowthKiB
                                                : nullptr;
    if (target == nullptr || i + 1 >= argc) return false;
    char* end = nullptr;
    *target = std::strtoll(argv[++i], &end, 10);
    if (end == argv[i] || *end != '\0' || *target < 0) return false;
  }
  return s.collections > 0;
}

// Entries of /proc/self/fd, less the one the listing itself holds open.
int64_t openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;
}

// A numeric field of /proc/self/status ("VmRSS:" in KiB, "Threads:").
int64_t statusField(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name)) return std::strtoll(line.c_str() + name.size(), nullptr, 10);
  }
  return -1;
}
int64_t residentKiB() { return statusField("VmRSS:"); }
int64_t threads() { return statusField("Threads:"); }

// Bytes of the kernel's TCP tables, which the TCP count reads whole.
int64_t tcpTableBytes() {
  int64_t n = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path, std::ios::binary);
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) n += in.gcount();
  }
  return n;
}

// Loopback connections, each made and accepted on both ends. A connection
// is reset rather than closed, so that no TIME_WAIT entry is left behind:
// thousands of rounds a second would otherwise use up the machine's
// ephemeral ports for a minute.
class Connections {
 public:
  Connections() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr_), len) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0) {
      std::perror("churn: listener");
      _exit(1);
    }
  }

  // Opens one more connection; beyond `keep` open ones, resets the oldest.
  void rotate(size_t keep) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return;
    if (connect(client, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      close(client);
      return;
    }
    open_.push_back({client, accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)});
    while (open_.size() > keep) {
      auto [c, served] = open_.front();
      open_.pop_front();
      linger reset{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(c);
      if (served >= 0) close(served);
    }
  }

 private:
  int listener_ = -1;
  sockaddr_in addr_{};
  std::deque<std::pair<int, int>> open_;
};

// A churning child, until it is told to stop or its parent goes: it keeps
// a rotating set of open loopback connections and starts short-lived
// children that open a connection of their own and exit with it, so that
// processes, descriptors and sockets vanish in the middle of the reader's
// scans.
[[noreturn]] void churn(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  signal(SIGTERM, SIG_DFL);
  Connections pool;
  for (;;) {
    const pid_t child = fork();
    if (child == 0) {
      pool.rotate(0);
      _exit(0);
    }
    if (child > 0) waitpid(child, nullptr, 0);
    pool.rotate(16);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: %s [--collections N] [--warmup N] [--warmup-s N] [--cpu-ms N] [--churners N] "
                 "[--max-growth-kib N]\n",
                 argv[0]);
    return 2;
  }

  auto reader = platform::makeSystemReader();
  orvek::clock::Clock& clock = orvek::clock::systemClock();
  const metrics::CollectOptions options{std::chrono::milliseconds(s.cpuMs)};

  std::fflush(nullptr);
  const pid_t self = getpid();
  std::vector<pid_t> churners;
  for (int64_t i = 0; i < s.churners; ++i) {
    const pid_t pid = fork();
    if (pid == 0) churn(self);
    if (pid > 0) churners.push_back(pid);
  }

  const int64_t fdsBefore = openDescriptors();
  int64_t jsonFailures = 0;
  uint64_t procsSeen = 0;
  int64_t tcpSeen = 0;
  size_t discosSeen = 0;
  auto collectOnce = [&] {
    metrics::Metricas m = metrics::collectMetrics(*reader, clock, options);
    if (!metrics::toJson(m)) ++jsonFailures;
    procsSeen += m.TopProcs ? m.TopProcs->size() : 0;
    tcpSeen = m.TCPConns;
    discosSeen = m.Discos ? m.Discos->size() : 0;
  };

  const auto warmupStart = steady_clock::now();
  int64_t warmed = 0;
  while (warmed < s.warmup || steady_clock::now() - warmupStart < std::chrono::seconds(s.warmupSeconds)) {
    collectOnce();
    ++warmed;
  }
  const int64_t rssAfterWarmup = residentKiB();
  const int64_t threadsBefore = threads();
  const int64_t tcpBytesAfterWarmup = tcpTableBytes();
  std::printf("  warm-up: %" PRId64 " collections, VmRSS %" PRId64 " KiB, TCP tables %" PRId64 " bytes\n",
              warmed, rssAfterWarmup, tcpBytesAfterWarmup);
  std::fflush(stdout);

  procsSeen = 0;
  int64_t rssPeak = rssAfterWarmup;
  const auto started = steady_clock::now();
  for (int64_t i = 1; i <= s.collections; ++i) {
    collectOnce();
    const int64_t rss = residentKiB();
    if (rss > rssPeak) rssPeak = rss;
    if (i % 250 == 0) {
      std::printf("  after %5" PRId64 " more: VmRSS %" PRId64 " KiB, descriptors %" PRId64
                  ", threads %" PRId64 "\n",
                  i, rss, openDescriptors(), threads());
      std::fflush(stdout);
    }
  }
  const double seconds = std::chrono::duration<double>(steady_clock::now() - started).count();
  // A worker of the disk deadline that has just answered may still be on
  // its way out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t fdsAfter = openDescriptors();
  const int64_t threadsAfter = threads();
  const int64_t rssEnd = residentKiB();
  const int64_t tcpBytesEnd = tcpTableBytes();

  for (pid_t pid : churners) kill(pid, SIGTERM);
  for (pid_t pid : churners) waitpid(pid, nullptr, 0);

  const int64_t growth = rssEnd - rssAfterWarmup;
  std::printf("collections        %" PRId64 " after %" PRId64 " of warm-up (cpu wait %" PRId64 " ms, %" PRId64
              " churning children)\n",
              s.collections, warmed, s.cpuMs, s.churners);
  std::printf("wall time          %.1f s, %.2f ms per collection\n", seconds, 1000 * seconds / s.collections);
  std::printf("last record        %zu file systems, %" PRId64
              " TCP connections; %.1f top processes on average\n",
              discosSeen, tcpSeen, static_cast<double>(procsSeen) / s.collections);
  std::printf("JSON failures      %" PRId64 "\n", jsonFailures);
  std::printf("descriptors        %" PRId64 " before, %" PRId64 " after\n", fdsBefore, fdsAfter);
  std::printf("threads            %" PRId64 " after warm-up, %" PRId64 " at the end\n", threadsBefore,
              threadsAfter);
  std::printf("TCP tables         %" PRId64 " bytes after warm-up, %" PRId64 " at the end\n",
              tcpBytesAfterWarmup, tcpBytesEnd);
  std::printf("VmRSS              %" PRId64 " KiB after %" PRId64 " warm-up collections, %" PRId64
              " KiB at the end (growth %" PRId64 " KiB, peak %" PRId64 " KiB)\n",
              rssAfterWarmup, warmed, rssEnd, growth, rssPeak);

  const bool ok =
      fdsAfter == fdsBefore && threadsAfter == threadsBefore && growth <= s.maxGrowthKiB && jsonFailures == 0;
  std::printf("%s\n", ok ? "OK" : "FAILED");
  return ok ? 0 : 1;
}
