/*
 * Forks the process that reads for the collector and carries questions to it and answers back over
 * two pipes. A caller's question gets a number, is entered in a shared map and written as a frame;
 * the caller then sleeps until the answering thread finds that number, fills the entry and wakes
 * it. The child loops over questions, running usage queries on threads of their own. The child
 * must report what it holds before the answering thread starts, since both read the same pipe. A
 * broken pipe or malformed frame ends the child, and the collector with it.
 */
#include "privsep/prober.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/linux/linux_reader.h"
#include "privsep/channel.h"
#include "privsep/confine.h"
#include "privsep/split.h"

namespace orvek::privsep {

namespace {

constexpr const char* kRole = "lectura";

// Seventeen significant digits let any double come back unchanged through strtod in diskUsage.
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The field order is what ask() relies on: message at index 2, errno at index 3, as in {"7",
// "error", message, "13"}.
std::string failure(const std::string& id, const Error& e) {
  return encodeFields({id, "error", e.message, std::to_string(e.errnum())});
}

std::string usageAnswer(platform::StatsReader& reader, const std::string& id, const std::string& path) {
  auto u = reader.diskUsage(path);
  if (!u) return failure(id, u.error());
  return encodeFields({id, "ok", std::to_string(u->totalBytes), std::to_string(u->freeBytes),
                       std::to_string(u->usedBytes), number(u->usedPercent)});
}

[[noreturn]] void runProber(int in, int out) {
  using platform::linux_reader::LinuxReader;
  LinuxReader reader("/proc", "/etc", LinuxReader::HostView::kPid1);
  reader.holdFiles();
  std::string held = confineProber();
  // Usage threads and the main loop answer on the same pipe; without this lock their frames could
  // interleave.
  std::mutex writes;
  auto answer = [&writes, out](const std::string& reply) {
    std::lock_guard lock(writes);
    if (!writeFrame(out, reply)) ::_exit(0);
  };
  answer(encodeFields({"ready", held}));
  for (;;) {
    auto frame = readFrame(in, 64 * 1024);
    if (!frame || !*frame) ::_exit(0);  // the collector is gone
    auto q = decodeFields(**frame);
    // A question is id, kind and argument, with the argument present even when empty, so the
    // indexing below stays in range.
    if (!q || q->size() != 3) ::_exit(1);
    const std::string& id = (*q)[0];
    const std::string& kind = (*q)[1];
    // The count and the names are worked out on this loop, so later questions wait for them.
    if (kind == "tcp") {
      auto n = reader.tcpConnectionCount();
      answer(n ? encodeFields({id, "ok", std::to_string(*n)}) : failure(id, n.error()));
    } else if (kind == "host") {
      auto h = reader.hostNames();
      answer(encodeFields({id, "ok", h.platform, h.version}));
    } else if (kind == "usage") {
      std::string path = (*q)[2];
      try {
        // The id and path are copied because the thread outlives this iteration's frame. The
        // reader and the answer function can go by reference: this function never returns, so its
        // stack stays valid.
        std::thread([&reader, &answer, id, path] { answer(usageAnswer(reader, id, path)); }).detach();
      } catch (const std::system_error&) {
        answer(usageAnswer(reader, id, path));
      }
    } else {
      ::_exit(1);
    }
  }
}

uint64_t toU64(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

}  // namespace

// Confines the prober; the account of what is in force.
std::string confineProber() {
  constexpr uint64_t kReading = capBit(CAP_DAC_READ_SEARCH) | capBit(CAP_SYS_PTRACE);
  std::string held;
  if (auto caps = currentCapabilities()) {
    // Only capabilities already permitted can be kept: a process permitted just
    // CAP_DAC_READ_SEARCH (bit 2) keeps 4.
    const uint64_t keep = caps->permitted & kReading;
    if (auto kept = keepCapabilities(keep, 0, 0)) {
      held = capabilityNames(keep);
    } else {
      held = capabilityNames(caps->permitted) + " (" + kept.error().message + ")";
    }
  } else {
    held = caps.error().message;
  }
  if (auto filter = installFilter(buildFilter(proberPolicy()))) {
    held += ", no_new_privs, seccomp";
  } else {
    held += ", sin seccomp (" + filter.error().message + ")";
  }
  return held;
}

Result<std::unique_ptr<ProbingReader>> ProbingReader::start(platform::StatsReader& own) {
  auto ends = forkHelper();
  if (!ends) return std::unexpected(ends.error());
  // The child stays in runProber; only the collector goes on from here.
  if (ends->pid == 0) runProber(ends->read, ends->write);
  const pid_t pid = ends->pid;

  std::unique_ptr<ProbingReader> reader(new ProbingReader(own, pid, ends->write, ends->read));
  auto report = readFrame(reader->from_);
  std::optional<std::vector<std::string>> fields;
  if (report && *report) fields = decodeFields(**report);
  if (!fields || fields->size() != 2 || (*fields)[0] != "ready") {
    ::kill(pid, SIGKILL);
    helperGone(pid, kRole);
  }
  reader->held_ = std::move((*fields)[1]);
  try {
    std::thread([r = reader.get()] { r->readAnswers(); }).detach();
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    // Reaped here and not through helperGone, which would end the collector; the caller gets an
    // error and can read for itself.
    int status = 0;
    (void)::waitpid(pid, &status, 0);
    return std::unexpected(Error(std::string("thread: ") + e.what()));
  }
  return reader;
}

ProbingReader::ProbingReader(platform::StatsReader& own, pid_t pid, int to, int from)
    : ForwardingStatsReader(own), pid_(pid), to_(to), from_(from) {}

// The reader lives as long as the collector; its thread and descriptors go
// with the process.
ProbingReader::~ProbingReader() = default;

void ProbingReader::readAnswers() {
  for (;;) {
    auto frame = readFrame(from_);
    std::optional<std::vector<std::string>> fields;
    if (frame && *frame) fields = decodeFields(**frame);
    if (!fields || fields->size() < 2) break;
    std::lock_guard lock(mu_);
    auto it = pending_.find(toU64((*fields)[0]));
    // Ids start at 1, so an id that is not a number parses as 0 and also lands here.
    if (it == pending_.end()) break;  // an answer nobody asked for
    it->second->fields = std::move(*fields);
    it->second->done = true;
    pending_.erase(it);
    // All callers share one condition variable, so all are woken and each checks its own flag.
    answered_.notify_all();
  }
  ::kill(pid_, SIGKILL);
  helperGone(pid_, kRole);
}

Result<std::vector<std::string>> ProbingReader::ask(const std::string& kind, const std::string& arg) {
  Pending p;
  std::unique_lock lock(mu_);
  const uint64_t id = next_++;
  // The map points into this stack frame, which holds because the call does not return before
  // readAnswers has erased the entry. Registering before the write means no answer can arrive
  // unknown.
  pending_[id] = &p;
  if (!writeFrame(to_, encodeFields({std::to_string(id), kind, arg}))) {
    lock.unlock();
    ::kill(pid_, SIGKILL);
    helperGone(pid_, kRole);
  }
  answered_.wait(lock, [&p] { return p.done; });
  lock.unlock();
  std::vector<std::string>& f = p.fields;
  // The entry has left the map, so the fields are this caller's alone; readAnswers let through no
  // fewer than two.
  if (f[1] == "ok") return std::vector<std::string>(f.begin() + 2, f.end());
  const int err = f.size() > 3 ? std::atoi(f[3].c_str()) : 0;
  return std::unexpected(Error::fromErrno(f.size() > 2 ? f[2] : std::string("lectura sin respuesta"), err));
}

Result<platform::HostInfo> ProbingReader::hostInfo() {
  auto info = ForwardingStatsReader::hostInfo();
  if (!info) return info;
  auto names = ask("host", "");
  if (names && names->size() == 2) {
    info->platform = std::move((*names)[0]);
    info->version = std::move((*names)[1]);
  } else {
    // Without the prober's names both are left empty, and the values from the collector's own
    // reader are not used.
    info->platform.clear();
    info->version.clear();
  }
  return info;
}

Result<platform::DiskUsage> ProbingReader::diskUsage(const std::string& path) {
  auto f = ask("usage", path);
  if (!f) return std::unexpected(f.error());
  // Total, free, used and percent, in the order usageAnswer writes them.
  if (f->size() != 4) return fail("lectura: respuesta sin forma");
  platform::DiskUsage u;
  u.totalBytes = toU64((*f)[0]);
  u.freeBytes = toU64((*f)[1]);
  u.usedBytes = toU64((*f)[2]);
  u.usedPercent = std::strtod((*f)[3].c_str(), nullptr);
  return u;
}

Result<int64_t> ProbingReader::tcpConnectionCount() {
  auto f = ask("tcp", "");
  if (!f) return std::unexpected(f.error());
  if (f->size() != 1) return fail("lectura: respuesta sin forma");
  return std::strtoll((*f)[0].c_str(), nullptr, 10);
}

}  // namespace orvek::privsep
