// orvek-reuse-bench: what keeping the heartbeat's connection saves, measured
// on two agents side by side.
//
//   orvek-reuse-bench [-n HEARTBEATS]        (60 by default)
//
// It makes a throw-away certificate authority and two HTTPS servers on
// 127.0.0.1 that answer 200 without a body and keep their connections, then
// runs itself twice more, at the same time, as two agents: one with
// connection reuse (the default), one with it switched off through the HTTP
// options. Each agent runs the agent's own report cycle (the live system's
// collection, the CPU-pressure step with renice off, the heartbeat and its
// log line, caught in memory) at an interval of 1 second, HEARTBEATS times,
// and reports its process's CPU time (user + system, every thread) per
// cycle and, within it, the heartbeat's. The servers count the TLS
// handshakes. Output, one line per agent, then a Markdown table:
//   agent reuse=on|off cycles=N accepted=N cpu_mean_ms=X cpu_median_ms=X
//         heartbeat_median_ms=X rss_kb=N private_dirty_kb=N handshakes=N
// (resident and private dirty memory of the agent process after its last
// cycle, from smaps_rollup, for comparison between the two only).
//
// Agent mode (run by the program itself):
//   orvek-reuse-bench --agent URL CA_FILE on|off HEARTBEATS
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "http/connection_pool.h"
#include "logging/log.h"
#include "main/loop.h"
#include "platform/system_reader.h"
#include "report/heartbeat.h"
#include "support/http_server.h"
#include "support/tls.h"

extern char** environ;

namespace {

using namespace orvek;

double processCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A field of /proc/self/smaps_rollup in KiB, or -1.
long rollupKb(const char* name) {
  FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, name, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  }
  std::fclose(f);
  return kb;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Counts the accepted heartbeats among the cycle's log entries.
class CountingSink final : public orvek::logging::LogSink {
 public:
  void write(std::string_view entry) override {
    if (entry.find("✅ Heartbeat") != std::string_view::npos) ++accepted;
  }
  int accepted = 0;
};

int runAgentMode(const std::string& url, const std::string& caFile, bool reuse, int cycles) {
  CountingSink sink;
  orvek::logging::setLogSink(&sink);
  agent::Config cfg;
  cfg.APIURL = url;
  cfg.Token = "bench";
  cfg.Interval = 1;

  http::ConnectionPool pool(orvek::clock::systemClock());
  http::HttpOptions http;  // direct, trusting the bench's authority
  http.roots.file = caFile;
  if (reuse) http.pool = &pool;
  std::vector<double> heartbeatMs;
  auto send = [&](const agent::Config& c, const metrics::Metricas& m, const std::string& action,
                  report::HeartbeatAnswer&) {
    const double before = threadCpuMs();
    auto r = report::sendHeartbeat(c, m, action, http);
    heartbeatMs.push_back(threadCpuMs() - before);
    return r;
  };

  orvek::clock::Clock& clock = orvek::clock::systemClock();
  auto reader = platform::makeSystemReader();
  agent::CycleDeps deps{*reader, clock, {}, agent::systemRunner(clock), send};
  agent::Ticker ticker(clock, std::chrono::seconds(1));
  int64_t consecAlto = 0;
  std::vector<double> cycleMs;
  const double start = processCpuMs();
  for (int i = 0; i < cycles; ++i) {
    if (i > 0) ticker.wait();
    const double before = processCpuMs();
    agent::reportar(cfg, consecAlto, deps);
    cycleMs.push_back(processCpuMs() - before);
  }
  const double total = processCpuMs() - start;
  orvek::logging::setLogSink(nullptr);
  std::printf(
      "cycles=%d accepted=%d cpu_mean_ms=%.3f cpu_median_ms=%.3f heartbeat_median_ms=%.3f rss_kb=%ld "
      "private_dirty_kb=%ld\n",
      cycles, sink.accepted, total / cycles, median(cycleMs), median(heartbeatMs), rollupKb("Rss"),
      rollupKb("Private_Dirty"));
  return sink.accepted == cycles ? 0 : 1;
}

struct Agent {
  bool reuse = true;
  pid_t pid = -1;
  FILE* out = nullptr;
  std::string result;
};

bool start(Agent& a, const char* self, const std::string& url, const std::string& ca, int cycles) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  const std::string n = std::to_string(cycles);
  const char* argv[] = {self, "--agent", url.c_str(), ca.c_str(), a.reuse ? "on" : "off", n.c_str(), nullptr};
  const int rc = posix_spawn(&a.pid, self, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return false;
  }
  a.out = fdopen(pipeFds[0], "r");
  return a.out != nullptr;
}

std::string field(const std::string& line, const std::string& name) {
  const size_t at = line.find(name + "=");
  if (at == std::string::npos) return "?";
  const size_t from = at + name.size() + 1;
  return line.substr(from, line.find(' ', from) - from);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--agent") == 0) {
    return runAgentMode(argv[2], argv[3], std::strcmp(argv[4], "on") == 0, std::atoi(argv[5]));
  }
  int cycles = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      cycles = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [-n HEARTBEATS]\n", argv[0]);
      return 2;
    }
  }

  auto pki = testing::TestPki::create();
  if (!pki) {
    std::fprintf(stderr, "reuse-bench: %s\n", pki.error().message.c_str());
    return 1;
  }
  auto tls = testing::TlsServerContext::create((*pki)->server());
  if (!tls) {
    std::fprintf(stderr, "reuse-bench: %s\n", tls.error().message.c_str());
    return 1;
  }
  Agent agents[2];
  agents[0].reuse = true;
  agents[1].reuse = false;
  std::vector<std::unique_ptr<testing::HttpServer>> servers;
  for (Agent& a : agents) {
    servers.push_back(std::make_unique<testing::HttpServer>(testing::HttpServer::Handler{},
                                                            testing::HttpServer::Options{.tls = *tls}));
    if (!start(a, argv[0], servers.back()->url(), (*pki)->caCert(), cycles)) {
      std::fprintf(stderr, "reuse-bench: cannot start an agent\n");
      return 1;
    }
  }
  int failures = 0;
  for (size_t i = 0; i < std::size(agents); ++i) {
    Agent& a = agents[i];
    char line[512] = {};
    if (std::fgets(line, sizeof line, a.out) != nullptr) a.result = line;
    fclose(a.out);
    int status = 0;
    waitpid(a.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    while (!a.result.empty() && a.result.back() == '\n') a.result.pop_back();
    const size_t handshakes = servers[i]->connections() - servers[i]->handshakeFailures();
    a.result = "agent reuse=" + std::string(a.reuse ? "on" : "off") + " " + a.result +
               " handshakes=" + std::to_string(handshakes);
    std::printf("%s\n", a.result.c_str());
  }
  std::printf(
      "\n| connection reuse | heartbeats accepted | TLS handshakes | CPU ms per cycle, mean | median "
      "| of which the heartbeat (median) |\n|---|---|---|---|---|---|\n");
  for (const Agent& a : agents) {
    std::printf("| %s | %s of %s | %s | %s | %s | %s |\n", a.reuse ? "on" : "off",
                field(a.result, "accepted").c_str(), field(a.result, "cycles").c_str(),
                field(a.result, "handshakes").c_str(), field(a.result, "cpu_mean_ms").c_str(),
                field(a.result, "cpu_median_ms").c_str(), field(a.result, "heartbeat_median_ms").c_str());
  }
  return failures == 0 ? 0 : 1;
}
