// orvek-collect-bench: the cost of one whole collection of the metrics
// record on the live system, without the one-second CPU wait.
//
//   orvek-collect-bench [-n N] [-g GAP_MS] [-p PROC_ROOT]
//
// It runs collectMetrics N times in one process against the Linux reader,
// with a clock whose sleep returns at once (the CPU sample's wait is the only
// sleep of a collection), and reports the CPU time (user + system) and wall
// time of each collection, each sampler's share of the CPU time and the
// process's peak resident memory.
//
// Output, one fact per line, in the same form as the floor program's so that
// bench/compare.sh can read both:
//   it CPU_US WALL_US       one line per collection
//   phase NAME CPU_US       CPU time per sampler, summed over all collections
//   total_cpu_us US         CPU over the whole loop
//   rss_kb KB               peak resident set of the process
//   median_cpu_us US, median_wall_us US
//   check ...               what the last collection saw
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "metrics/collect.h"
#include "platform/forwarding_stats_reader.h"
#include "platform/linux/linux_reader.h"

namespace {

using orvek::Result;
using orvek::platform::CpuTimes;
using orvek::platform::ForwardingStatsReader;
using orvek::platform::HostInfo;
using orvek::platform::LoadAverages;
using orvek::platform::MemoryStats;
using orvek::platform::NetCounters;
using orvek::platform::Partition;
using orvek::platform::ProcessHandle;
using orvek::platform::StatsReader;
using orvek::platform::SwapStats;

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double monotonicSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The real clock, except that the CPU sample's wait returns at once.
class NoWaitClock final : public orvek::clock::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steadyNow() const override {
    return std::chrono::steady_clock::now();
  }
  void sleepFor(std::chrono::nanoseconds) override {}
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) override {
    return cv.wait_until(lock, deadline, done);
  }
};

// The samplers in collection order; the frame is the host name and host
// information that collectMetrics reads itself.
enum Phase { kFrame, kMemory, kSwap, kCpu, kDisks, kLoad, kNetwork, kTcp, kProcs, kPhases };
constexpr std::array<const char*, kPhases> kPhaseNames = {"frame", "memory",  "swap",      "cpu",  "disks",
                                                          "load",  "network", "tcp_conns", "procs"};

// Forwards every call to the Linux reader and charges the process's CPU time
// to the sampler that is running. Samplers run one after the other and each
// begins with a call of its own, so the time from a sampler's first call to
// the next sampler's first call is that sampler's share (its own work after
// the calls included). diskUsage runs on the disk sampler's workers and is
// forwarded without bookkeeping.
class PhaseTimingReader final : public ForwardingStatsReader {
 public:
  explicit PhaseTimingReader(StatsReader& inner) : ForwardingStatsReader(inner) {}

  void beginCollection() {
    phase_ = kFrame;
    mark_ = processCpuSeconds();
  }
  void endCollection() { enter(kPhases); }
  [[nodiscard]] double phaseSeconds(int p) const { return totals_[static_cast<size_t>(p)]; }

  // The calls that open a sampler's share; the base forwards the others.
  Result<std::string> hostname() override { return enter(kFrame), ForwardingStatsReader::hostname(); }
  Result<HostInfo> hostInfo() override { return enter(kFrame), ForwardingStatsReader::hostInfo(); }
  Result<MemoryStats> memory() override { return enter(kMemory), ForwardingStatsReader::memory(); }
  Result<SwapStats> swap() override { return enter(kSwap), ForwardingStatsReader::swap(); }
  int64_t logicalProcessors() override { return enter(kCpu), ForwardingStatsReader::logicalProcessors(); }
  Result<CpuTimes> cpuTimes() override { return enter(kCpu), ForwardingStatsReader::cpuTimes(); }
  Result<LoadAverages> loadAverages() override { return enter(kLoad), ForwardingStatsReader::loadAverages(); }
  Result<std::vector<Partition>> partitions() override {
    return enter(kDisks), ForwardingStatsReader::partitions();
  }
  Result<std::vector<NetCounters>> netCounters() override {
    return enter(kNetwork), ForwardingStatsReader::netCounters();
  }
  Result<int64_t> tcpConnectionCount() override {
    return enter(kTcp), ForwardingStatsReader::tcpConnectionCount();
  }
  Result<std::vector<ProcessHandle>> processes() override {
    return enter(kProcs), ForwardingStatsReader::processes();
  }

 private:
  void enter(int p) {
    if (p == phase_) return;
    double now = processCpuSeconds();
    if (phase_ < kPhases) totals_[static_cast<size_t>(phase_)] += now - mark_;
    mark_ = now;
    phase_ = p;
  }

  int phase_ = kPhases;
  double mark_ = 0;
  std::array<double, kPhases> totals_{};
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int usage() {
  std::fprintf(stderr, "usage: orvek-collect-bench [-n N] [-g GAP_MS] [-p PROC_ROOT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 50;
  int gapMs = 0;
  std::string procRoot = "/proc";
  for (int c; (c = ::getopt(argc, argv, "n:g:p:")) != -1;) {
    if (c == 'n') {
      n = std::atoi(optarg);
    } else if (c == 'g') {
      gapMs = std::atoi(optarg);
    } else if (c == 'p') {
      procRoot = optarg;
    } else {
      return usage();
    }
  }
  if (n < 1 || gapMs < 0) return usage();

  orvek::platform::linux_reader::LinuxReader linux(procRoot);
  PhaseTimingReader reader(linux);
  NoWaitClock clock;
  orvek::metrics::CollectOptions options;
  options.cpuInterval = std::chrono::nanoseconds::zero();

  std::vector<double> cpu, wall;
  cpu.reserve(static_cast<size_t>(n));
  wall.reserve(static_cast<size_t>(n));
  orvek::metrics::Metricas last;
  const double loopStart = processCpuSeconds();
  for (int i = 0; i < n; ++i) {
    if (i > 0 && gapMs > 0) ::usleep(static_cast<useconds_t>(gapMs) * 1000);
    const double c1 = processCpuSeconds(), w1 = monotonicSeconds();
    reader.beginCollection();
    last = orvek::metrics::collectMetrics(reader, clock, options);
    reader.endCollection();
    const double c2 = processCpuSeconds(), w2 = monotonicSeconds();
    cpu.push_back((c2 - c1) * 1e6);
    wall.push_back((w2 - w1) * 1e6);
    std::printf("it %.0f %.0f\n", cpu.back(), wall.back());
  }
  std::printf("total_cpu_us %.0f\n", (processCpuSeconds() - loopStart) * 1e6);
  for (int p = 0; p < kPhases; ++p) {
    std::printf("phase %s %.0f\n", kPhaseNames[static_cast<size_t>(p)], reader.phaseSeconds(p) * 1e6);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("rss_kb %ld\n", ru.ru_maxrss);
  std::printf("median_cpu_us %.0f\nmedian_wall_us %.0f\n", median(cpu), median(wall));

  // Share of each sampler in the summed CPU time, for the reader of the output.
  double sum = 0;
  for (int p = 0; p < kPhases; ++p) sum += reader.phaseSeconds(p);
  std::printf("shares");
  for (int p = 0; p < kPhases; ++p) {
    std::printf(" %s=%.1f%%", kPhaseNames[static_cast<size_t>(p)],
                sum > 0 ? 100 * reader.phaseSeconds(p) / sum : 0.0);
  }
  std::printf("\n");

  const bool hasTop = last.TopProcs.has_value() && !last.TopProcs->empty();
  std::printf("check tcp=%lld fs=%zu ifaces=%zu top=%zu top1=%s:%.2fMB:%.2f%%\n",
              static_cast<long long>(last.TCPConns), last.Discos ? last.Discos->size() : 0,
              last.Red ? last.Red->size() : 0, last.TopProcs ? last.TopProcs->size() : 0,
              hasTop ? last.TopProcs->front().Nombre.c_str() : "-",
              hasTop ? last.TopProcs->front().RAMMB : 0.0, hasTop ? last.TopProcs->front().CPU : 0.0);
  return 0;
}
