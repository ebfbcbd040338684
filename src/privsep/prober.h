// The prober: the one process of the agent that keeps CAP_DAC_READ_SEARCH
// and CAP_SYS_PTRACE, the rights to follow other processes' descriptors and
// PID 1's root. It answers fixed questions of the collector and nothing
// else: the TCP count (sock_diag and the walk of /proc/PID/fd), the usage of
// a mount point through PID 1's root, and os-release's names.
//
// It is forked by the collector after the token is wiped and before the
// collector lowers its capabilities. Before its filter it opens the files it
// must read (os-release through PID 1's root, net/tcp and net/tcp6) and then
// reads them again from their start for every question (LinuxReader::
// holdFiles). Its filter is the collector's without exec, and with open and
// openat allowed only with O_DIRECTORY or O_PATH: whatever its capabilities
// allow, it can list folders and name files, never open one for its
// content. Each usage question runs on a thread of its own in the prober,
// so a mount that hangs holds up nothing else.
//
// Questions and answers go over two pipes in frames (channel.h), each with
// a request id, so that usage questions from several threads of the
// collector are answered out of order. A thread of the collector reads the
// answers and hands each to the caller that waits for it; when the prober
// ends, that thread logs "el proceso de lectura terminó (…)" and ends the
// collector with kHelperEndedStatus. The prober dies with the collector, as
// the sender does (split.h).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/forwarding_stats_reader.h"

namespace orvek::privsep {

// The prober's confinement (see split.h for the others): the two reading
// capabilities, no_new_privs and its filter. The account of what is in force.
[[nodiscard]] std::string confineProber();

// A reader whose TCP count, usage queries and os-release names come from the
// prober, and every other value from `own`, the collector's reader. Safe to
// call from several threads, as a reader's diskUsage must be.
class ProbingReader final : public platform::ForwardingStatsReader {
 public:
  // Forks the prober and waits for its report. Fails when no process or no
  // thread can be started.
  [[nodiscard]] static Result<std::unique_ptr<ProbingReader>> start(platform::StatsReader& own);
  ~ProbingReader() override;

  Result<platform::HostInfo> hostInfo() override;
  Result<platform::DiskUsage> diskUsage(const std::string& path) override;
  Result<int64_t> tcpConnectionCount() override;

  // What the prober holds, as it reported it.
  [[nodiscard]] const std::string& held() const { return held_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  ProbingReader(platform::StatsReader& own, pid_t pid, int to, int from);
  // One question; the answer's fields after the id and "ok", or its error.
  Result<std::vector<std::string>> ask(const std::string& kind, const std::string& arg);
  void readAnswers();

  pid_t pid_;
  int to_;
  int from_;
  std::string held_;

  struct Pending {
    bool done = false;
    std::vector<std::string> fields;
  };
  std::mutex mu_;  // guards next_, pending_ and the writes to to_
  std::condition_variable answered_;
  uint64_t next_ = 1;
  std::map<uint64_t, Pending*> pending_;
};

}  // namespace orvek::privsep
