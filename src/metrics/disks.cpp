#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "deadline/deadline.h"
#include "metrics/samplers.h"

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

// The tests of a candidate that depend only on its usage: the query
// answered, the total is not 0, and it is at least 0.1 GB.
bool usable(const Result<platform::DiskUsage>& usage) {
  return usage && usage->totalBytes != 0 && !(bytesToGB(usage->totalBytes) < 0.1);
}

// The candidates of one mount point, in test order, and what the first of
// them that passes gets: its place in `entries` and its usage.
struct MountGroup {
  std::string path;
  std::vector<size_t> entries;
};
struct Passed {
  size_t index;  // into MountGroup::entries
  platform::DiskUsage usage;
};

// The process's runner for usage queries, on the system clock, for callers
// that bring none; never destroyed: a query that hangs keeps its worker, and
// that worker reports back to this runner.
deadline::DeadlineRunner& processUsageCalls() {
  static auto* calls = new deadline::DeadlineRunner(clock::systemClock(), kDiskUsageDeadline);
  return *calls;
}

}  // namespace

void sampleDisks(platform::StatsReader& r, Metricas& m) { sampleDisks(r, processUsageCalls(), m); }

void sampleDisks(platform::StatsReader& r, deadline::DeadlineRunner& usageCalls, Metricas& m) {
  // A failed listing is walked as an empty one: the root is still tried.
  auto listing = r.partitions();
  std::vector<platform::Partition> parts = listing ? std::move(*listing) : std::vector<platform::Partition>{};

  // The root first, under an empty type, so that it is never dropped by type
  // and comes first in the list when reported.
  std::vector<PartEntry> entries;
  entries.reserve(parts.size() + 1);
  entries.push_back({"/", ""});
  for (const auto& p : parts) entries.push_back({p.mountpoint, p.fstype});

  // The type and prefix tests need no system call and drop a candidate for
  // good. What passes them is grouped by mount point: the first test (a
  // mount point already reported) only ever compares candidates of one
  // mount point, and
  // so does the rule that a dropped candidate leaves the next one of its
  // mount point to be tested afresh. The groups are independent, so their
  // queries run at the same time under one deadline; within a group they run
  // in order, and stop at the first candidate that passes, as one after the
  // other over the whole list would.
  std::vector<MountGroup> groups;
  std::unordered_map<std::string_view, size_t> groupOf;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PartEntry& e = entries[i];
    if (skippedType(e.fstype)) continue;
    if (e.mountpoint.starts_with("/snap/")) continue;
    auto [at, fresh] = groupOf.try_emplace(e.mountpoint, groups.size());
    if (fresh) groups.push_back({std::string(e.mountpoint), {}});
    groups[at->second].entries.push_back(i);
  }

  // A query that misses the deadline, or whose mount point still hangs from
  // an earlier one, fails like any other. The root's group is the first
  // call, so the runner keeps a thread for it however many mounts hang.
  // Each call owns its copy of the path and reaches only the reader, which
  // outlives it.
  std::vector<deadline::DeadlineRunner::Call<Passed>> calls;
  calls.reserve(groups.size());
  for (const MountGroup& g : groups) {
    calls.push_back({g.path, [reader = &r, path = g.path, n = g.entries.size()]() -> Result<Passed> {
                       for (size_t k = 0; k < n; ++k) {
                         auto usage = reader->diskUsage(path);
                         if (usable(usage)) return Passed{k, *usage};
                       }
                       return fail(path + ": ningún candidato utilizable");
                     }});
  }
  auto answers = usageCalls.runAll(std::move(calls));

  // The reported candidates, in the order of `entries`.
  std::vector<std::pair<size_t, const platform::DiskUsage*>> reported;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (answers[g]) reported.emplace_back(groups[g].entries[answers[g]->index], &answers[g]->usage);
  }
  std::sort(reported.begin(), reported.end());
  for (const auto& [index, usage] : reported) {
    DiscoInfo d;
    d.TotalGB = round2(bytesToGB(usage->totalBytes));
    d.UsadoGB = round2(bytesToGB(usage->usedBytes));
    d.LibreGB = round2(bytesToGB(usage->freeBytes));
    d.Porcentaje = round2(usage->usedPercent);
    d.Ruta = std::string(entries[index].mountpoint);
    appendTo(m.Discos, std::move(d));
  }
}

}  // namespace orvek::metrics
