// The agent as separate processes: the collector (the process that was
// started), which samples the machine, runs renice and writes every log
// line, and the sender, which alone holds the token and the network.
//
// After the configuration is loaded, SenderLink::start forks the sender.
// The sender takes the process's HTTP settings, gives up every capability,
// sets no_new_privs, restricts itself with Landlock (reads of the trusted
// roots and of the resolver's files only, no write and no exec anywhere,
// TCP to the API's and the proxy's ports and DNS where the kernel can limit
// it) and installs its seccomp filter, then reports what is in force and
// serves one heartbeat at a time: the record's JSON text and the renice
// action in, the outcome out, over two pipes in frames (channel.h). It
// never logs: its outcomes come back to the collector, which logs them as
// the one process did.
//
// The sender dies with the collector: it is killed when the collector ends
// (PR_SET_PDEATHSIG) and ends when its pipe closes. It ignores SIGTERM and
// SIGINT, which a service manager sends to every process of the service, so
// that a stop ends the collector first and the sender with it. Both are
// held during the fork and set to ignored in the child before they are let
// through, so no end signal can reach the sender through a handler of the
// collector. When the sender ends first, the collector logs
// "el proceso de envío terminó (…)" and exits with kHelperEndedStatus.
//
// A SenderLink is used from the report loop's thread only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "http/http_client.h"
#include "platform/stats_reader.h"
#include "report/heartbeat.h"

namespace orvek::privsep {

// The collector's status when a process it started ended first (EX_SOFTWARE).
inline constexpr int kHelperEndedStatus = 70;

class SenderLink {
 public:
  // Forks and sets up the sender for `cfg`, and waits for its report. Fails
  // when no process can be started (a limit on the service's tasks).
  [[nodiscard]] static Result<SenderLink> start(const config::Config& cfg);

  SenderLink(SenderLink&& other) noexcept;
  SenderLink& operator=(SenderLink&&) = delete;
  SenderLink(const SenderLink&) = delete;
  ~SenderLink();

  // One heartbeat: the record's compact JSON text and the renice action (left
  // out of the body when empty); the sender's outcome, and the final answer's
  // status and Retry-After into `answer` when given. When the sender is
  // gone, this ends the process as described above.
  [[nodiscard]] Result<void> send(std::string metricasJson, const std::string& reniceAction,
                                  report::HeartbeatAnswer* answer = nullptr);

  // What the sender holds, as it reported it: "sin capacidades,
  // no_new_privs, Landlock 6 (TCP 443 53), seccomp".
  [[nodiscard]] const std::string& held() const { return held_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  SenderLink(pid_t pid, int to, int from) : pid_(pid), to_(to), from_(from) {}
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string held_;
};

// The agent after the split: what the collector talks to.
struct Processes {
  std::optional<SenderLink> sender;  // empty where no process could be started
  // The statistics the cycles read: the collector's own reader, with the
  // TCP count, the usage queries and os-release's names asked of the prober
  // (prober.h) where it runs.
  std::unique_ptr<platform::StatsReader> ownReader;
  std::unique_ptr<platform::StatsReader> reader;
};

// Splits the agent (see above): makes the collector's reader while it holds
// its capabilities, starts the sender, wipes the token from the collector's
// memory once the sender holds it, starts the prober, confines the
// collector and logs one line that says what each process holds
// ("🔒 Procesos | colector: … | lectura: … | envío: …"). Where a helper
// cannot be started, the collector does its work itself (and keeps what that
// needs), and the line says so.
[[nodiscard]] Processes splitAgent(config::Config& cfg);

// The confinements as the collector and the sender put them on themselves
// (and a test puts them on a program that tries what an attacker would):
// capabilities, no_new_privs, Landlock for the sender, the seccomp filter.
// Each returns the account of what is in force, as the start-up line gives
// it. `settings` holds the settings the sender will use.
[[nodiscard]] std::string confineCollector(bool reniceEnabled, bool sendsItself, bool readsItself);
[[nodiscard]] std::string confineSender(const config::Config& cfg, const http::HttpOptions& settings);

// A helper process of the collector and a pipe each way between them. In
// the child (pid 0): SIGTERM and SIGINT ignored (they are held across the
// fork), killed when the collector ends, every descriptor closed but the
// standard ones and its two ends, at 3 and 4. In either process, `read` is
// the end it reads the other's frames from and `write` the one it writes
// to. Fails when no pipe or no process can be made.
struct HelperEnds {
  pid_t pid;
  int read;
  int write;
};
[[nodiscard]] Result<HelperEnds> forkHelper();

// Starts a thread that waits for `pid` and, when it ends, logs
// "el proceso de <role> terminó (…)" and ends the collector with
// kHelperEndedStatus. Where no thread can be started, the end is noticed at
// the next exchange (helperGone).
void watchHelper(pid_t pid, const char* role);

// Waits for the helper `pid`, which is gone or going, and ends the process
// as watchHelper does. Never returns.
[[noreturn]] void helperGone(pid_t pid, const char* role);

// Wipes `secret` and every copy of it from the process's private writable
// memory (heap, stacks with the command line, anonymous mappings), then
// empties it. Copies are searched for only when the secret is at least
// eight bytes long, since a shorter one may match other data.
void wipeSecret(std::string& secret);

}  // namespace orvek::privsep
