// The reader and the samplers on hosts that get in the way: a proc tree
// whose process folders and descriptor folders refuse access (as with
// hidepid, or for another user's processes), processes that vanish or turn
// into zombies between the listing and the queries, and a name that is not
// valid UTF-8. Each costs only its own value: nothing fails as a whole,
// nothing is logged, and the rest of the record is the same.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "metrics/samplers.h"
#include "platform/forwarding_stats_reader.h"
#include "platform/linux/linux_reader.h"
#include "platform/linux/proc_parse_process.h"
#include "support/subprocess.h"

namespace orvek::platform::linux_reader {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A proc tree made at run time (permissions do not survive a checkout):
//   10  readable; holds the TCP socket 111 on fd 3, a pipe on fd 4
//   20  a process folder that refuses access (hidepid=1 for another user)
//   30  readable files, but an fd folder that refuses access; holds 222
//   40  a name that is not valid UTF-8
// net/tcp lists the sockets 111 and 222.
class RefusingTree {
 public:
  RefusingTree() : root_(dir_.path()) {
    ::chmod(root_.c_str(), 0755);
    const std::string statm = "1 512 0 0 0 0 0\n";  // 2 MiB with 4 KiB pages
    struct Proc {
      const char* pid;
      const char* comm;
    } procs[] = {
        {"10", "visible\n"}, {"20", "hidden\n"}, {"30", "closed-fds\n"}, {"40", "bad\xff\xfe-utf8\n"}};
    for (const auto& p : procs) {
      const std::string dir = root_ + "/" + p.pid;
      ::mkdir(dir.c_str(), 0755);
      ::mkdir((dir + "/fd").c_str(), 0755);
      writeFile(dir + "/comm", p.comm);
      writeFile(dir + "/statm", statm);
    }
    (void)::symlink("socket:[111]", (root_ + "/10/fd/3").c_str());
    (void)::symlink("pipe:[999]", (root_ + "/10/fd/4").c_str());
    (void)::symlink("socket:[222]", (root_ + "/30/fd/3").c_str());
    // No access even for the owner, so that the test holds for any user.
    ::chmod((root_ + "/20").c_str(), 0);
    ::chmod((root_ + "/30/fd").c_str(), 0);
    ::mkdir((root_ + "/net").c_str(), 0755);
    writeFile(
        root_ + "/net/tcp",
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0\n"
        "   1: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1 "
        "0\n");
  }
  // Access back first, so that the folder can be removed.
  ~RefusingTree() {
    ::chmod((root_ + "/20").c_str(), 0755);
    ::chmod((root_ + "/30/fd").c_str(), 0755);
  }
  [[nodiscard]] const std::string& root() const { return root_; }

 private:
  testing::TempDir dir_;
  const std::string& root_;
};

// What the reader and the samplers make of the tree, as one line of text.
std::string describe(const std::string& root) {
  LinuxReader r(root, root + "/no-etc");
  std::string out = "list";
  auto list = r.processes();
  if (!list) return "listing failed: " + list.error().message;
  for (auto& h : *list) {
    auto name = r.processName(h);
    out += " " + std::to_string(h.pid) + "=" + (name ? *name : "fail");
    if (!r.processResidentBytes(h)) out += "/no-rss";
  }
  auto tcp = r.tcpConnectionCount();
  out += tcp ? " tcp=" + std::to_string(*tcp) : " tcp failed";

  metrics::Metricas m;
  metrics::sampleTCP(r, m);
  metrics::sampleTopProcs(r, m);
  out += " record: tcp=" + std::to_string(m.TCPConns) + " top";
  if (m.TopProcs) {
    for (const auto& p : *m.TopProcs) out += " " + std::to_string(p.PID);
  }
  return out;
}

// Runs describe() in a child as an unprivileged user (root passes every
// permission check, so a root child first drops to "nobody") and returns
// its text and, after "|", whatever the child wrote to standard error.
std::string describeUnprivileged(const std::string& root) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::dup2(err[1], 2);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    std::string text = describe(root);
    ssize_t n = ::write(out[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
  };
  std::string text = drain(out[0]);
  std::string errText = drain(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed, status " + std::to_string(status);
  return text + "|" + errText;
}

TEST(HostileHost, RefusedFoldersCostOnlyTheirOwnValues) {
  RefusingTree tree;
  ASSERT_FALSE(tree.root().empty());
  // 20: listed, but neither its name nor its memory can be read, so it is
  // left out of the top processes. 30: its sockets cannot be seen, so they
  // are not counted, but it is reported. 40: its name as the bytes it is.
  EXPECT_EQ(describeUnprivileged(tree.root()),
            "list 10=visible 20=fail/no-rss 30=closed-fds 40=bad\xff\xfe-utf8 tcp=1"
            " record: tcp=1 top 10 30 40|");
}

// Files longer than the reader's buffers for them are read whole: a command
// line without NULs beyond one page, a first argument that ends after one,
// and a statm with more fields than the kernel writes.
TEST(HostileHost, FilesLongerThanTheBuffersAreReadWhole) {
  testing::TempDir dir;
  const std::string& root = dir.path();
  const std::string noNul(6000, 'x');
  const std::string longPath = std::string(5000, 'y') + "/tool";
  for (const char* pid : {"50", "51"}) ::mkdir((root + "/" + pid).c_str(), 0755);
  writeFile(root + "/50/comm", "a-long-cut-name\n");
  writeFile(root + "/50/cmdline", "/opt/" + noNul);
  writeFile(root + "/50/statm", "1 768" + std::string(400, ' ') + "0 0 0 0 0\n");
  writeFile(root + "/51/comm", std::string(100, 'c') + "\n");
  writeFile(root + "/51/cmdline", longPath + std::string("\0arg\0", 5));

  LinuxReader r(root, root + "/no-etc");
  ProcessHandle a, b;
  a.pid = 50;
  b.pid = 51;
  auto nameA = r.processName(a);
  auto nameB = r.processName(b);
  ASSERT_TRUE(nameA.has_value()) << nameA.error().message;
  ASSERT_TRUE(nameB.has_value()) << nameB.error().message;
  EXPECT_EQ(*nameA, noNul.substr(0, kMaxProcessName));  // a name is cut to 255 bytes
  EXPECT_EQ(*nameB, "tool");                            // found past the first read
  EXPECT_EQ(r.processResidentBytes(a), 768u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
}

// A StatsReader that forwards to the Linux reader and, right after the
// listing, ends one process: the sampler then meets a process that is
// listed but gone (reaped: its folder is gone) or a zombie (its folder is
// there, its memory is 0).
class EndsAfterListing final : public ForwardingStatsReader {
 public:
  EndsAfterListing(StatsReader& inner, pid_t victim, bool reap)
      : ForwardingStatsReader(inner), victim_(victim), reap_(reap) {}

  Result<std::vector<ProcessHandle>> processes() override {
    auto list = ForwardingStatsReader::processes();
    for (const auto& h : list ? *list : std::vector<ProcessHandle>{}) listed_ = listed_ || h.pid == victim_;
    ::kill(victim_, SIGKILL);
    // Wait until it has died: reaped, or a zombie whose memory is gone.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(victim_), &info, WEXITED | (reap_ ? 0 : WNOWAIT));
    return list;
  }
  Result<std::string> processName(ProcessHandle& p) override {
    auto r = ForwardingStatsReader::processName(p);
    if (p.pid == victim_) victimName_ = r;
    return r;
  }
  Result<uint64_t> processResidentBytes(ProcessHandle& p) override {
    auto r = ForwardingStatsReader::processResidentBytes(p);
    if (p.pid == victim_) victimResident_ = r;
    return r;
  }

  bool listed_ = false;
  // Unset when not asked.
  std::optional<Result<std::string>> victimName_;
  std::optional<Result<uint64_t>> victimResident_;

 private:
  pid_t victim_;
  bool reap_;
};

TEST(HostileHost, ProcessesEndingBetweenListingAndQueriesAreLeftOut) {
  for (bool reap : {true, false}) {
    SCOPED_TRACE(reap ? "reaped" : "zombie");
    // A child with several MiB resident, so that it would be a candidate.
    // It says when the ballast is in place, however slow the machine.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<char> ballast(8 << 20, 'x');
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    LinuxReader linux;
    EndsAfterListing reader(linux, child, reap);
    metrics::Metricas m;
    metrics::sampleTopProcs(reader, m);
    if (!reap) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED);
    }
    EXPECT_TRUE(reader.listed_);
    // Memory is the first query: a reaped process fails it, a zombie holds
    // none; either way its name is never asked.
    ASSERT_TRUE(reader.victimResident_.has_value()) << "not asked";
    if (reap) {
      ASSERT_FALSE(reader.victimResident_->has_value()) << **reader.victimResident_;
      EXPECT_TRUE(reader.victimResident_->error().isNotFound()) << reader.victimResident_->error().message;
    } else {
      EXPECT_EQ(reader.victimResident_->value_or(0), 0u);
    }
    EXPECT_FALSE(reader.victimName_.has_value());
    ASSERT_TRUE(m.TopProcs.has_value());
    for (const auto& p : *m.TopProcs) EXPECT_NE(p.PID, child);
    EXPECT_FALSE(m.TopProcs->empty());
  }
}

}  // namespace
}  // namespace orvek::platform::linux_reader
