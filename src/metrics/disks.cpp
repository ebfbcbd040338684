#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "metrics/samplers.h"
#include "platform/deadline.h"

namespace orvek::metrics {

namespace {

// Kernel, memory and image file systems, compared whole and case-sensitively.
constexpr std::array<std::string_view, 21> kSkipFS = {
    "proc",     "sysfs",    "devtmpfs",   "devpts",     "cgroup",  "cgroup2", "hugetlbfs",
    "mqueue",   "pstore",   "securityfs", "debugfs",    "tracefs", "autofs",  "fusectl",
    "configfs", "efivarfs", "bpf",        "rpc_pipefs", "nsfs",    "ramfs",   "squashfs"};

bool skippedType(std::string_view fstype) {
  for (std::string_view t : kSkipFS) {
    if (t == fstype) return true;
  }
  return false;
}

struct PartEntry {
  std::string_view mountpoint;
  std::string_view fstype;
};

// The process's runner for usage queries, never destroyed: a query that
// hangs keeps its worker, and that worker reports back to this runner.
platform::DeadlineRunner& processUsageCalls() {
  static auto* calls = new platform::DeadlineRunner(kDiskUsageDeadline);
  return *calls;
}

}  // namespace

void sampleDisks(platform::StatsReader& r, Metricas& m) { sampleDisks(r, processUsageCalls(), m); }

void sampleDisks(platform::StatsReader& r, platform::DeadlineRunner& usageCalls, Metricas& m) {
  // A failed listing is walked as an empty one: the root is still tried.
  auto listing = r.partitions();
  std::vector<platform::Partition> parts = listing ? std::move(*listing) : std::vector<platform::Partition>{};

  // The root first, under an empty type, so that it is never dropped by type
  // and comes first in the list when reported.
  std::vector<PartEntry> entries;
  entries.reserve(parts.size() + 1);
  entries.push_back({"/", ""});
  for (const auto& p : parts) entries.push_back({p.mountpoint, p.fstype});

  // Only reported mount points enter `seen`; views into `parts` and the
  // literal above, which outlive the loop.
  std::unordered_set<std::string_view> seen;
  for (const auto& e : entries) {
    if (seen.contains(e.mountpoint)) continue;
    if (skippedType(e.fstype)) continue;
    if (e.mountpoint.starts_with("/snap/")) continue;
    // A query that misses its deadline, or whose mount point still hangs
    // from an earlier one, fails like any other. The worker owns its copy
    // of the path and reaches only the reader, which outlives it.
    std::string path(e.mountpoint);
    auto usage =
        usageCalls.run<platform::DiskUsage>(path, [reader = &r, path] { return reader->diskUsage(path); });
    if (!usage) continue;
    if (usage->totalBytes == 0) continue;
    double totalGB = bytesToGB(usage->totalBytes);
    if (totalGB < 0.1) continue;

    seen.insert(e.mountpoint);
    DiscoInfo d;
    d.TotalGB = round2(totalGB);
    d.UsadoGB = round2(bytesToGB(usage->usedBytes));
    d.LibreGB = round2(bytesToGB(usage->freeBytes));
    d.Porcentaje = round2(usage->usedPercent);
    d.Ruta = std::string(e.mountpoint);
    appendTo(m.Discos, std::move(d));
  }
}

}  // namespace orvek::metrics
