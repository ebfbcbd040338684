// The Linux reader against the small proc and etc trees under
// tests/fixtures: proc-basic (a current kernel) and proc-oldkernel (no
// MemAvailable, four CPU states, no IPv6 table).
#include "platform/linux/linux_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace orvek::platform::linux_reader {
namespace {

const std::string kFixtures = ORVEK_FIXTURES;

LinuxReader basicReader() { return LinuxReader(kFixtures + "/proc-basic", kFixtures + "/etc-basic"); }
LinuxReader oldKernelReader() { return LinuxReader(kFixtures + "/proc-oldkernel", kFixtures + "/etc-empty"); }

TEST(LinuxReaderFixture, HostInfoFromStatAndOsRelease) {
  auto r = basicReader();
  auto info = r.hostInfo();
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->bootTimeSeconds, 1700000000u);
  EXPECT_EQ(info->platform, "debian");
  EXPECT_EQ(info->version, "12");

  // No os-release: empty names, still a success.
  auto old = oldKernelReader();
  auto oldInfo = old.hostInfo();
  ASSERT_TRUE(oldInfo.has_value()) << oldInfo.error().message;
  EXPECT_EQ(oldInfo->bootTimeSeconds, 1600000000u);
  EXPECT_EQ(oldInfo->platform, "");
  EXPECT_EQ(oldInfo->version, "");

  // No stat to take the boot time from: the host information fails whole.
  LinuxReader missing(kFixtures + "/etc-empty", kFixtures + "/etc-basic");
  EXPECT_FALSE(missing.hostInfo().has_value());
}

TEST(LinuxReaderFixture, MemoryAndSwap) {
  auto r = basicReader();
  auto mem = r.memory();
  ASSERT_TRUE(mem.has_value()) << mem.error().message;
  EXPECT_EQ(mem->totalBytes, 16ull << 30);
  EXPECT_EQ(mem->usedBytes, (16777216ull - 8192000ull) * 1024);
  EXPECT_EQ(mem->freeBytes, 2048000ull * 1024);
  auto swap = r.swap();
  ASSERT_TRUE(swap.has_value()) << swap.error().message;
  EXPECT_EQ(swap->totalBytes, 2ull << 30);
  EXPECT_EQ(swap->usedBytes, (2097152ull - 1572864ull) * 1024);
  EXPECT_DOUBLE_EQ(swap->usedPercent, 25.0);

  // Without MemAvailable: available = MemFree + Inactive.
  auto old = oldKernelReader();
  auto oldMem = old.memory();
  ASSERT_TRUE(oldMem.has_value()) << oldMem.error().message;
  EXPECT_EQ(oldMem->usedBytes, (1024000ull - 102400ull - 409600ull) * 1024);
  EXPECT_DOUBLE_EQ(oldMem->usedPercent, 50.0);
  auto oldSwap = old.swap();
  ASSERT_TRUE(oldSwap.has_value());
  EXPECT_EQ(oldSwap->totalBytes, 0u);
}

TEST(LinuxReaderFixture, CpuCountersAndLoad) {
  auto r = basicReader();
  auto cpu = r.cpuTimes();
  ASSERT_TRUE(cpu.has_value()) << cpu.error().message;
  EXPECT_EQ(cpu->user, 4705u);
  EXPECT_EQ(cpu->idle, 3699176u);
  EXPECT_EQ(cpu->guestNice, 3u);
  auto load = r.loadAverages();
  ASSERT_TRUE(load.has_value());
  EXPECT_DOUBLE_EQ(load->load1, 1.239);
  EXPECT_DOUBLE_EQ(load->load15, 12.0);

  auto old = oldKernelReader();
  auto oldCpu = old.cpuTimes();
  ASSERT_TRUE(oldCpu.has_value()) << oldCpu.error().message;
  EXPECT_EQ(oldCpu->idle, 4000u);
  EXPECT_EQ(oldCpu->iowait, 0u);
  EXPECT_GE(r.logicalProcessors(), 1);
}

TEST(LinuxReaderFixture, PartitionsDecodedInFileOrder) {
  auto r = basicReader();
  auto parts = r.partitions();
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  std::vector<std::string> mounts, types;
  for (const auto& p : *parts) {
    mounts.push_back(p.mountpoint);
    types.push_back(p.fstype);
  }
  EXPECT_EQ(mounts, (std::vector<std::string>{"/proc", "/", "/mnt/my disk", "/mnt/tab\tand\nnewline",
                                              "/mnt/back\\slash", "/mnt/caf\xc3\xa9", "/srv/long",
                                              "/run/user/1000"}));
  EXPECT_EQ(types,
            (std::vector<std::string>{"proc", "ext4", "ext4", "xfs", "btrfs", "vfat", "nfs4", "tmpfs"}));
  EXPECT_EQ((*parts)[1].device, "/dev/vda1");

  auto old = oldKernelReader();
  EXPECT_FALSE(old.partitions().has_value());
}

TEST(LinuxReaderFixture, NetCountersInFileOrder) {
  auto r = basicReader();
  auto ifs = r.netCounters();
  ASSERT_TRUE(ifs.has_value()) << ifs.error().message;
  ASSERT_EQ(ifs->size(), 4u);
  EXPECT_EQ((*ifs)[0].name, "lo");
  EXPECT_EQ((*ifs)[1].name, "eth0");
  EXPECT_EQ((*ifs)[1].bytesRecv, 1048575u);
  EXPECT_EQ((*ifs)[1].packetsRecv, 1000u);
  EXPECT_EQ((*ifs)[1].bytesSent, 3145728u);
  EXPECT_EQ((*ifs)[1].packetsSent, 2000u);
  EXPECT_EQ((*ifs)[2].name, "br-lan.10");
  EXPECT_EQ((*ifs)[2].packetsSent, 4u);
  EXPECT_EQ((*ifs)[3].name, "veth-x@y");
  EXPECT_EQ((*ifs)[3].bytesRecv, UINT64_MAX);
  EXPECT_EQ((*ifs)[3].bytesSent, 0u);  // one past 2^64 - 1
  EXPECT_EQ((*ifs)[3].packetsSent, 7u);

  auto old = oldKernelReader();
  EXPECT_FALSE(old.netCounters().has_value());
}

// proc-basic: process 100 holds the IPv4 listener 1001 on two descriptors
// (and a unix socket, a pipe and an eventfd); 200 holds 1001 too, the IPv6
// listener 2002 and the connection 1002. 300 has no fd folder left, 400's
// fd is no folder, 12abc is no process, 1003 has no holder and the
// TIME_WAIT row has inode 0.
TEST(LinuxReaderFixture, TcpCountOncePerProcessAndDescriptor) {
  auto r = basicReader();
  auto n = r.tcpConnectionCount();
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(*n, 5);

  // No IPv6 table (a kernel without IPv6): IPv4 alone.
  auto old = oldKernelReader();
  auto oldN = old.tcpConnectionCount();
  ASSERT_TRUE(oldN.has_value()) << oldN.error().message;
  EXPECT_EQ(*oldN, 1);

  // No IPv4 table at all: a failure, not a count of 0.
  LinuxReader none(kFixtures + "/etc-empty", kFixtures + "/etc-empty");
  auto noneN = none.tcpConnectionCount();
  ASSERT_FALSE(noneN.has_value());
  EXPECT_TRUE(noneN.error().isNotFound()) << noneN.error().message;
}

// A TCP table of one listening socket, inode 501.
constexpr const char* kOneListenerTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 501 1 "
    "0000000000000000 100 0 0 10 0\n";

// Only an IPv6 table that does not exist is passed over, as the failed read
// itself tells; one that exists but cannot be read fails the count.
TEST(LinuxReaderFixture, TcpCountTellsAMissingIpv6TableFromAnUnreadableOne) {
  const struct {
    const char* name;
    bool tcp6Folder;  // a folder where the table should be, else nothing
  } cases[] = {
      {"no IPv6 table", false},
      {"a folder in its place", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir proc;
    proc.write("net/tcp", kOneListenerTable);
    std::filesystem::create_directories(proc.file("1/fd"));
    ASSERT_EQ(::symlink("socket:[501]", proc.file("1/fd/3").c_str()), 0);
    if (c.tcp6Folder) std::filesystem::create_directories(proc.file("net/tcp6"));

    LinuxReader r(proc.path(), kFixtures + "/etc-empty");
    auto n = r.tcpConnectionCount();
    if (!c.tcp6Folder) {
      ASSERT_TRUE(n.has_value()) << n.error().message;
      EXPECT_EQ(*n, 1);
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message, "read " + proc.file("net/tcp6") + ": Is a directory");
      EXPECT_EQ(n.error().errnum(), EISDIR);
      EXPECT_FALSE(n.error().isNotFound());
    }
  }
}

// The descriptor walk passes over a process in another network namespace
// than self's, and walks one whose namespace link cannot be read; without a
// link of its own the reader walks every process.
TEST(LinuxReaderFixture, TcpCountPassesOverProcessesOfOtherNetworkNamespaces) {
  const struct {
    const char* name;
    bool ownLink;  // self/ns/net exists
    int64_t want;
  } cases[] = {
      {"own namespace known: the other one is passed over", true, 2},
      {"own namespace unknown: every process is walked", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir proc;
    proc.write("net/tcp", kOneListenerTable);
    // 1 shares self's namespace, 2 has one of its own, 3's link is missing.
    const struct {
      const char* pid;
      const char* net;
    } procs[] = {{"1", "net:[4026531840]"}, {"2", "net:[4026532999]"}, {"3", nullptr}};
    for (const auto& p : procs) {
      const std::string dir = proc.file(p.pid);
      std::filesystem::create_directories(dir + "/fd");
      std::filesystem::create_directories(dir + "/ns");
      ASSERT_EQ(::symlink("socket:[501]", (dir + "/fd/3").c_str()), 0);
      if (p.net) {
        ASSERT_EQ(::symlink(p.net, (dir + "/ns/net").c_str()), 0);
      }
    }
    std::filesystem::create_directories(proc.file("self/ns"));
    if (c.ownLink) {
      ASSERT_EQ(::symlink("net:[4026531840]", proc.file("self/ns/net").c_str()), 0);
    }

    LinuxReader r(proc.path(), kFixtures + "/etc-empty");
    auto n = r.tcpConnectionCount();
    ASSERT_TRUE(n.has_value()) << n.error().message;
    EXPECT_EQ(*n, c.want);
  }
}

// A usage query follows no symbolic link on its way to the mount point: a
// mount point replaced by a link, or reached through a linked folder, is
// refused, in the reader's own view and through the host's root alike.
TEST(LinuxReaderFixture, DiskUsageRefusesALinkedMountPoint) {
  namespace fs = std::filesystem;
  open_how probe{};
  probe.flags = O_PATH | O_CLOEXEC;
  if (::syscall(SYS_openat2, AT_FDCWD, "/", &probe, sizeof probe) < 0 && errno == ENOSYS) {
    GTEST_SKIP() << "no openat2: the query goes by name";
  }
  testing::TempDir dir;
  fs::create_directories(dir.file("host/srv/data"));
  fs::create_symlink(dir.file("host/srv/data"), dir.file("host/moved"));
  fs::create_symlink("/srv", dir.file("host/srv-link"));
  fs::create_directories(dir.file("proc/1"));
  fs::create_symlink(dir.file("host"), dir.file("proc/1/root"));
  dir.write("proc/1/mountinfo", "28 1 254:1 / / rw - ext4 /dev/vda1 rw\n");

  LinuxReader own(dir.file("proc"), kFixtures + "/etc-empty");
  LinuxReader host(dir.file("proc"), kFixtures + "/etc-empty", LinuxReader::HostView::kPid1);
  ASSERT_EQ(host.hostRoot(), dir.file("proc/1/root"));
  const struct {
    const char* name;
    LinuxReader* reader;
    std::string path;
    bool ok;
  } cases[] = {
      {"own view, the folder itself", &own, dir.file("host/srv/data"), true},
      {"own view, a link in its place", &own, dir.file("host/moved"), false},
      {"own view, a linked folder on the way", &own, dir.file("host/srv-link/data"), false},
      {"host view, the folder itself", &host, "/srv/data", true},
      {"host view, a link in its place", &host, "/moved", false},
      {"host view, an absolute link on the way", &host, "/srv-link/data", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = c.reader->diskUsage(c.path);
    if (c.ok) {
      ASSERT_TRUE(u.has_value()) << u.error().message;
      EXPECT_GT(u->totalBytes, 0u);
      continue;
    }
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().errnum(), ELOOP) << u.error().message;
  }
}

TEST(LinuxReaderFixture, DiskUsageOfAMissingPathFailsNamingIt) {
  auto r = basicReader();
  auto u = r.diskUsage(kFixtures + "/no-such-mount");
  ASSERT_FALSE(u.has_value());
  EXPECT_NE(u.error().message.find("no-such-mount"), std::string::npos) << u.error().message;
  EXPECT_TRUE(u.error().isNotFound());
}

// A proc tree whose PID 1 has a mount table and a root of its own, as a
// service or a container sees the host: the own table lists the sandbox's
// mounts, PID 1's the host's; the host's os-release is an absolute link,
// which only resolves inside the host's root.
class HostViewTree : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    dir_.write("proc/stat", "cpu  1 0 1 1 0 0 0 0 0 0\nbtime 1700000000\n");
    dir_.write("proc/self/mountinfo",
               "28 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
               "90 28 0:50 / /tmp rw - tmpfs tmpfs rw\n");
    dir_.write("proc/1/mountinfo",
               "28 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
               "41 28 254:2 / /srv/data rw - xfs /dev/vdb1 rw\n");
    dir_.write("own-etc/os-release", "ID=sandbox\nVERSION_ID=1\n");
    dir_.write("host/usr/lib/os-release", "ID=hostos\nVERSION_ID=9\n");
    fs::create_directories(dir_.file("host/etc"));
    fs::create_directories(dir_.file("host/only-on-host"));
    fs::create_symlink("/usr/lib/os-release", dir_.file("host/etc/os-release"));
    fs::create_symlink(dir_.file("host"), dir_.file("proc/1/root"));
  }
  LinuxReader reader(LinuxReader::HostView view) { return LinuxReader(dir_.file("proc"), "/etc", view); }
  static std::vector<std::string> mounts(LinuxReader& r) {
    std::vector<std::string> out;
    auto parts = r.partitions();
    if (parts) {
      for (const auto& p : *parts) out.push_back(p.mountpoint);
    }
    return out;
  }
  orvek::testing::TempDir dir_;
};

TEST_F(HostViewTree, Pid1ViewListsTheHostsMountsAndQueriesThroughItsRoot) {
  auto r = reader(LinuxReader::HostView::kPid1);
  EXPECT_EQ(r.hostRoot(), dir_.file("proc") + "/1/root");
  EXPECT_EQ(mounts(r), (std::vector<std::string>{"/", "/srv/data"}));

  auto info = r.hostInfo();
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->platform, "hostos");
  EXPECT_EQ(info->version, "9");

  // The mount point keeps the host's name; the query goes through the root.
  EXPECT_TRUE(r.diskUsage("/only-on-host").has_value());
  auto missing = r.diskUsage("/not-on-host");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("/1/root/not-on-host"), std::string::npos)
      << missing.error().message;
}

// PID 1's root or table out of reach: the reader's own view, for good.
TEST_F(HostViewTree, OwnViewWhenPid1CannotBeRead) {
  struct Case {
    const char* name;
    const char* remove;  // under the tree, before the reader is made
    LinuxReader::HostView view;
  };
  const Case cases[] = {
      {"own view asked for", nullptr, LinuxReader::HostView::kOwn},
      {"no root link", "proc/1/root", LinuxReader::HostView::kPid1},
      {"no mount table", "proc/1/mountinfo", LinuxReader::HostView::kPid1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    SetUp();
    if (c.remove) std::filesystem::remove(dir_.file(c.remove));
    LinuxReader r(dir_.file("proc"), dir_.file("own-etc"), c.view);
    EXPECT_EQ(r.hostRoot(), "");
    EXPECT_EQ(mounts(r), (std::vector<std::string>{"/", "/tmp"}));
    auto info = r.hostInfo();
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->platform, "sandbox");
    EXPECT_FALSE(r.diskUsage("/only-on-host").has_value());
    // A root link that appears later changes nothing.
    if (c.remove && std::string(c.remove) == "proc/1/root") {
      std::filesystem::create_symlink(dir_.file("host"), dir_.file("proc/1/root"));
      EXPECT_EQ(mounts(r), (std::vector<std::string>{"/", "/tmp"}));
    }
  }
}

// The machine id is the host's, through PID 1's root where the reader has
// that view (its own, beside its etc root, otherwise); the older place is
// tried when the first names none. Like the other PID 1 view tests it needs
// openat2, which keeps the absolute link inside the host's root.
TEST_F(HostViewTree, Pid1ViewReadsTheMachineIdInTheHostsRootThenTheOlderPlace) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    LinuxReader::HostView view;
    std::vector<std::pair<const char*, const char*>> files;  // under the tree
    const char* link;   // host/etc/machine-id as an absolute link to this
    std::string want;   // empty: a failure
    std::string cause;  // part of the failure
  } cases[] = {
      {"the host's",
       LinuxReader::HostView::kPid1,
       {{"host/etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n"}, {"own-etc/machine-id", "sandbox\n"}},
       nullptr,
       "3d1219c7c4c5404aaa1f6d2a48adfda4",
       ""},
      {"empty (a first boot): the older place",
       LinuxReader::HostView::kPid1,
       {{"host/etc/machine-id", ""}, {"host/var/lib/dbus/machine-id", "  0f1e2d\n"}},
       nullptr,
       "0f1e2d",
       ""},
      {"a link that resolves inside the host's root",
       LinuxReader::HostView::kPid1,
       {{"host/var/lib/dbus/machine-id", "linked\n"}},
       "/var/lib/dbus/machine-id",
       "linked",
       ""},
      {"none at all: the first place's cause",
       LinuxReader::HostView::kPid1,
       {},
       nullptr,
       "",
       "/1/root/etc/machine-id: No such file or directory"},
      {"white space only, and no older place",
       LinuxReader::HostView::kPid1,
       {{"host/etc/machine-id", " \n\n"}},
       nullptr,
       "",
       "/1/root/etc/machine-id: empty"},
      {"the own view reads beside its etc root",
       LinuxReader::HostView::kOwn,
       {{"host/etc/machine-id", "host\n"}, {"var/lib/dbus/machine-id", "own-older\n"}},
       nullptr,
       "own-older",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    SetUp();
    for (const auto& [path, text] : c.files) dir_.write(path, text);
    if (c.link) fs::create_symlink(c.link, dir_.file("host/etc/machine-id"));
    LinuxReader r(dir_.file("proc"), c.view == LinuxReader::HostView::kPid1 ? "/etc" : dir_.file("own-etc"),
                  c.view);
    auto id = r.machineId();
    if (!c.want.empty()) {
      ASSERT_TRUE(id.has_value()) << id.error().message;
      EXPECT_EQ(*id, c.want);
    } else {
      ASSERT_FALSE(id.has_value()) << *id;
      EXPECT_NE(id.error().message.find(c.cause), std::string::npos) << id.error().message;
    }
  }
}

}  // namespace
}  // namespace orvek::platform::linux_reader

namespace orvek::platform::linux_reader {
namespace {

// Held files are read from their descriptors, again from the start each
// time: an edit in place shows at once, and a file that can no longer be
// opened (removed, or refused by a filter) is still read.
TEST(LinuxReaderHeldFiles, ReadAgainFromTheirStart) {
  testing::TempDir tree;
  tree.write("proc/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
  tree.write("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  LinuxReader r(tree.file("proc"), tree.file("etc"));
  r.holdFiles();

  auto first = r.hostInfo();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->platform, "debian");
  EXPECT_EQ(first->version, "12");

  // Rewritten in place, shorter than before.
  tree.write("etc/os-release", "ID=alpine\n");
  auto edited = r.hostInfo();
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->platform, "alpine");
  EXPECT_EQ(edited->version, "");

  ASSERT_EQ(::unlink(tree.file("etc/os-release").c_str()), 0);
  auto removed = r.hostInfo();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->platform, "alpine");

  // A reader that held no os-release keeps the names empty.
  testing::TempDir bare;
  bare.write("proc/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
  LinuxReader none(bare.file("proc"), bare.file("etc"));
  none.holdFiles();
  bare.write("etc/os-release", "ID=debian\n");
  auto late = none.hostInfo();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->platform, "");
}

}  // namespace
}  // namespace orvek::platform::linux_reader
