// The built agent under name servers that never answer: the heartbeat's
// whole call, name resolution included, ends within its 10 s limit, and
// resolutions left hanging cost no thread or descriptor that outlives a
// cycle. The agent runs in a mount namespace of its own, in which a private
// resolv.conf names three loopback name servers (UDP sockets of this test
// that read and never answer) with a cluster's search list and ndots:5, so
// that every lookup tries four names on each of three servers. Needs root
// (for the namespace and port 53); skipped otherwise.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;

// UDP sockets on port 53 of loopback addresses that read every query and
// answer none. Addresses are picked at random in 127.0.0.0/8, away from
// the usual 127.0.0.x, so that tests running at once do not meet.
class SilentNameServers {
 public:
  explicit SilentNameServers(int count) {
    std::random_device seed;
    std::mt19937 pick(seed());
    for (int tries = 0; static_cast<int>(fds_.size()) < count && tries < 50; ++tries) {
      const std::string addr = "127." + std::to_string(64 + pick() % 128) + "." +
                               std::to_string(pick() % 256) + "." + std::to_string(1 + pick() % 254);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
      addresses_.push_back(addr);
    }
    reader_ = std::thread([this] {
      std::vector<pollfd> polls;
      for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
      char buf[2048];
      while (!stop_.load()) {
        if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
        for (const pollfd& p : polls) {
          if (p.revents & POLLIN) {
            (void)::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
            queries_.fetch_add(1);
          }
        }
      }
    });
  }
  ~SilentNameServers() {
    stop_.store(true);
    reader_.join();
    for (int fd : fds_) ::close(fd);
  }
  [[nodiscard]] const std::vector<std::string>& addresses() const { return addresses_; }
  [[nodiscard]] size_t queries() const { return queries_.load(); }

 private:
  std::vector<int> fds_;
  std::vector<std::string> addresses_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> queries_{0};
  std::thread reader_;
};

size_t entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// What stays in `dir` over a second: the fewest entries seen, since a
// cycle's sampling opens files of /proc for a moment.
size_t lasting(const std::string& dir) {
  size_t fewest = entries(dir);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(25ms);
    fewest = std::min(fewest, entries(dir));
  }
  return fewest;
}

TEST(ResolverE2E, HangingNameServersCostTheTimeLimitAndNothingThatStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace and port 53 on loopback";
  // A threaded resolver (the system's getaddrinfo on a thread of libcurl's)
  // cannot be stopped: a lookup cut off by the limit goes on for up to a
  // minute on its thread, so threads pile up for some cycles before they
  // level off. Only the time bound holds there; c-ares resolves inside the
  // call's own loop, and nothing may stay.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  const bool inCallResolver = curl->ares != nullptr;
  SilentNameServers servers(3);
  if (servers.addresses().size() < 3) GTEST_SKIP() << "no free loopback addresses for port 53";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/unshare (util-linux)";

  TempDir dir;
  std::string resolv;
  for (const std::string& a : servers.addresses()) resolv += "nameserver " + a + "\n";
  resolv += "search a.example b.example c.example\noptions ndots:5\n";
  dir.write("resolv.conf", resolv);
  dir.write("agent.yml", "api_url: http://heartbeat.svc:8080\ntoken: tok\ninterval: 1\n");
  Subprocess agent({"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c",
                    "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\" -config \"$2\"",
                    dir.file("resolv.conf"), ORVEK_AGENT_BIN, dir.file("agent.yml")});
  ASSERT_TRUE(agent.waitStderr("orvek-agent iniciado", 60s)) << agent.stderrText();
  const std::string proc = "/proc/" + std::to_string(agent.pid());

  // Each cycle is one second of sampling and then the heartbeat, which must
  // fail at its 10 s limit. The bound is that plus a generous 10 s for a
  // loaded machine; before the limit covered resolution, a cycle took
  // nearly a minute here.
  constexpr auto kCycleBound = 1s + 10s + 10s;
  size_t tasksAfterSecond = 0, fdsAfterSecond = 0;
  for (int cycle = 1; cycle <= 5; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const auto start = std::chrono::steady_clock::now();
    auto line = agent.waitStderr("Error enviando heartbeat", kCycleBound);
    ASSERT_TRUE(line) << "no failed heartbeat within " << kCycleBound.count() << " s: " << agent.stderrText();
    EXPECT_LE(std::chrono::steady_clock::now() - start, kCycleBound);
    EXPECT_NE(line->find("Post \"http://heartbeat.svc:8080/agent/heartbeat\""), std::string::npos) << *line;
    // Counted after the second cycle, when whatever a cycle keeps for good
    // (a kept handle, the pool's thread) is there, and again after the
    // fifth. Between them a little comes and goes with the moment of
    // counting: a lookup's socket to a name server, a usage-query worker
    // added on a slow machine. Something kept per cycle would add three or
    // more over those three cycles, which is more than that slack.
    constexpr size_t kSlack = 2;
    if (cycle == 2) {
      tasksAfterSecond = lasting(proc + "/task");
      fdsAfterSecond = lasting(proc + "/fd");
    } else if (cycle == 5 && inCallResolver) {
      EXPECT_LE(lasting(proc + "/task"), tasksAfterSecond + kSlack) << "threads";
      EXPECT_LE(lasting(proc + "/fd"), fdsAfterSecond + kSlack) << "descriptors";
    }
  }
  EXPECT_GT(servers.queries(), 0u) << "the agent asked the test's name servers";
}

}  // namespace
}  // namespace orvek::testing
