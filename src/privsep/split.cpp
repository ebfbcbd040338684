#include "privsep/split.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.h"
#include "exec/runner.h"
#include "http/system_roots.h"
#include "http/url.h"
#include "logging/log.h"
#include "platform/forwarding_stats_reader.h"
#include "platform/system_reader.h"
#include "privsep/channel.h"
#include "privsep/confine.h"
#include "privsep/prober.h"
#include "report/heartbeat.h"

namespace orvek::privsep {

namespace {

// --- Helpers' ends ---

std::atomic<bool> ending{false};

std::string statusText(int status) {
  if (WIFEXITED(status)) return "estado " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return "señal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" SIG") + name : std::string());
  }
  return "estado desconocido";
}

[[noreturn]] void endCollector(const char* role, const std::string& why) {
  if (!ending.exchange(true)) {
    logging::logf("❌ el proceso de %s terminó (%s)", role, why.c_str());
    ::_exit(kHelperEndedStatus);
  }
  // Another thread is ending the process.
  for (;;) ::pause();
}

// --- Memory ---

struct Region {
  uintptr_t start, end;
};

// The private writable mappings that hold no file: the heap, the stacks,
// anonymous memory. Mappings of a gigabyte or more are reservations
// (a sanitizer's shadow), not data.
std::vector<Region> privateAnonymousRegions() {
  std::vector<Region> out;
  auto maps = readFile("/proc/self/maps");
  if (!maps) return out;
  std::string_view text = *maps;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    unsigned long start = 0, end = 0, inode = 0;
    char perms[5] = {};
    int pathAt = 0;
    std::string copy(line);
    if (std::sscanf(copy.c_str(), "%lx-%lx %4s %*s %*s %lu %n", &start, &end, perms, &inode, &pathAt) < 4) {
      continue;
    }
    std::string_view path = pathAt > 0 ? line.substr(static_cast<size_t>(pathAt)) : std::string_view{};
    if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p' || inode != 0) continue;
    if (!path.empty() && path != "[heap]" && path != "[stack]" && !path.starts_with("[anon")) continue;
    if (end - start >= (1UL << 30)) continue;
    out.push_back({start, end});
  }
  return out;
}

// Plain loads, outside the sanitizers' view: the regions hold freed and
// poisoned memory too.
__attribute__((no_sanitize("address", "undefined"))) void zeroMatches(Region r, const char* needle,
                                                                      size_t n) {
  auto* p = reinterpret_cast<volatile unsigned char*>(r.start);
  const size_t size = r.end - r.start;
  if (size < n) return;
  const auto* want = reinterpret_cast<const unsigned char*>(needle);
  for (size_t i = 0; i + n <= size; ++i) {
    if (p[i] != want[0]) continue;
    size_t k = 1;
    while (k < n && p[i + k] == want[k]) ++k;
    if (k == n) {
      for (size_t j = 0; j < n; ++j) p[i + j] = 0;
      i += n - 1;
    }
  }
}

// --- The sender ---

void addFolderOf(std::set<std::string>& paths, const std::string& path) {
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return;
  std::string r(real);
  size_t slash = r.rfind('/');
  paths.insert(slash == 0 ? "/" : r.substr(0, slash));
}

// A trusted-roots folder and wherever its links lead.
void addRootsFolder(std::set<std::string>& paths, const std::string& dir) {
  if (dir.empty()) return;
  paths.insert(dir);
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) != nullptr) paths.insert(real);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type == DT_LNK) addFolderOf(paths, dir + "/" + e->d_name);
  }
  ::closedir(d);
}

void addPort(std::vector<uint16_t>& ports, const std::string& url, std::string_view fallback) {
  auto parsed = http::parseUrl(url);
  std::string_view port = fallback;
  if (parsed)
    port = !parsed->port.empty() ? std::string_view(parsed->port) : http::defaultPort(parsed->scheme);
  if (port.empty()) port = fallback;
  unsigned long n = std::strtoul(std::string(port).c_str(), nullptr, 10);
  if (n > 0 && n <= 65535) ports.push_back(static_cast<uint16_t>(n));
}

// What the sender may read and reach: the trusted roots (the process's
// settings and the system's), the resolver's files by their folders (so that
// a file replaced by a rename is still read), and TCP to the API, the
// proxies and name servers.
LandlockRules senderRules(const config::Config& cfg, const http::HttpOptions& settings) {
  std::set<std::string> paths{"/etc"};
  for (const char* f : {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/host.conf"}) {
    addFolderOf(paths, f);
  }
  http::FoundRoots system = http::systemRoots();
  for (const std::string& file : {settings.roots.file, system.file}) {
    if (file.empty()) continue;
    addFolderOf(paths, file);
    size_t slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0) paths.insert(file.substr(0, slash));
  }
  std::string_view dirs = settings.roots.dirs;
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    addRootsFolder(paths, std::string(dirs.substr(0, colon)));
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  addRootsFolder(paths, system.dir);

  LandlockRules rules;
  rules.readable.assign(paths.begin(), paths.end());
  addPort(rules.tcpPorts, cfg.APIURL, "");
  for (const std::string& proxy : {settings.proxies.httpProxy, settings.proxies.httpsProxy}) {
    if (proxy.empty()) continue;
    addPort(rules.tcpPorts, proxy.find("://") == std::string::npos ? "http://" + proxy : proxy, "1080");
    rules.tcpPorts.push_back(1080);
  }
  rules.tcpPorts.push_back(53);
  return rules;
}

std::string portsText(const std::vector<uint16_t>& ports) {
  std::set<uint16_t> unique(ports.begin(), ports.end());
  std::string out;
  for (uint16_t p : unique) {
    if (!out.empty()) out += ' ';
    out += std::to_string(p);
  }
  return out;
}

[[noreturn]] void runSender(const config::Config& cfg, int in, int out) {
  http::HttpOptions settings = http::environmentHttpOptions(report::kHeartbeatTimeout);
  std::string held = confineSender(cfg, settings);
  if (!writeFrame(out, encodeFields({held}))) ::_exit(1);

  clock::Clock& clock = clock::systemClock();
  http::ConnectionPool pool(clock);
  for (;;) {
    auto frame = readFrame(in);
    if (!frame || !*frame) ::_exit(0);  // the collector is gone
    auto fields = decodeFields(**frame);
    if (!fields || fields->size() != 2) ::_exit(1);
    http::HttpOptions call = settings;
    call.pool = &pool;
    call.clock = &clock;
    report::HeartbeatAnswer answer;
    auto sent =
        report::sendHeartbeatText(cfg, std::move((*fields)[0]), (*fields)[1], std::move(call), &answer);
    // The final answer's status and Retry-After go back with the result: the
    // collector's loop decides on them.
    const std::string status = std::to_string(answer.status);
    std::string reply =
        encodeFields({sent ? "ok" : "error", sent ? "" : sent.error().message, status, answer.retryAfter});
    if (!writeFrame(out, reply)) ::_exit(0);
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  }
}

}  // namespace

// Confines the sender; the account of what is in force.
std::string confineSender(const config::Config& cfg, const http::HttpOptions& settings) {
  std::string held;
  if (auto dropped = keepCapabilities(0, 0, 0)) {
    held = "sin capacidades";
  } else {
    held = "capacidades: " + dropped.error().message;
  }
  if (setNoNewPrivileges()) held += ", no_new_privs";
  LandlockRules rules = senderRules(cfg, settings);
  if (auto ll = restrictWithLandlock(rules)) {
    held += ", Landlock " + std::to_string(ll->abi);
    if (ll->tcpLimited) held += " (TCP " + portsText(rules.tcpPorts) + ")";
  } else {
    held += ", sin Landlock (" + ll.error().message + ")";
  }
  if (auto filter = installFilter(buildFilter(senderPolicy()))) {
    held += ", seccomp";
  } else {
    held += ", sin seccomp (" + filter.error().message + ")";
  }
  return held;
}

// The collector keeps the reading capabilities only where no prober reads
// for it, and CAP_SYS_NICE only to
// hand it to renice (inheritable and ambient, never effective) when renice
// runs. Its filter refuses every socket but netlink, every write to a file,
// and exec unless renice runs. The account of what is in force.
std::string confineCollector(bool reniceEnabled, bool sendsItself, bool readsItself) {
  constexpr uint64_t kReading = capBit(CAP_DAC_READ_SEARCH) | capBit(CAP_SYS_PTRACE);
  constexpr uint64_t kNice = capBit(CAP_SYS_NICE);
  auto caps = currentCapabilities();
  if (!caps) return caps.error().message;
  const uint64_t nice = reniceEnabled ? (caps->permitted & kNice) : 0;
  const uint64_t keep = (readsItself ? caps->permitted & kReading : 0) | nice;
  std::string held;
  if (auto kept = keepCapabilities(keep, kNice, nice)) {
    held = capabilityNames(keep);
  } else {
    held = capabilityNames(caps->permitted) + " (" + kept.error().message + ")";
  }
  // renice started with its own file capability gets nothing under
  // no_new_privs, which a filter needs: where the collector holds no
  // CAP_SYS_NICE to hand on, renice keeps working and the filter is left out.
  if (reniceEnabled && nice == 0) return held + ", sin seccomp (renice sin CAP_SYS_NICE que heredar)";
  // The runs of renice keep the null device they need from now on.
  if (reniceEnabled) exec::holdNullDevice();
  FilterPolicy policy = collectorPolicy(reniceEnabled);
  if (sendsItself) {
    // No sender: the collector keeps the sender's sockets.
    FilterPolicy sender = senderPolicy();
    policy.socketFamilies.insert(policy.socketFamilies.end(), sender.socketFamilies.begin(),
                                 sender.socketFamilies.end());
    policy.allowSocketPair = true;
  }
  if (auto filter = installFilter(buildFilter(policy))) {
    held += ", no_new_privs, seccomp";
  } else {
    held += ", sin seccomp (" + filter.error().message + ")";
  }
  return held;
}

namespace {

pid_t forkWithEnds(int& keepA, int& keepB) {
  sigset_t ends, previous;
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGINT);
  ::sigprocmask(SIG_BLOCK, &ends, &previous);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return pid;
  }
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != parent) ::_exit(0);
  // The two ends, at 3 and 4, and nothing else beside the standard streams.
  int a = ::fcntl(keepA, F_DUPFD_CLOEXEC, 10);
  int b = ::fcntl(keepB, F_DUPFD_CLOEXEC, 10);
  if (a < 0 || b < 0 || ::dup3(a, 3, O_CLOEXEC) < 0 || ::dup3(b, 4, O_CLOEXEC) < 0) ::_exit(1);
  if (::syscall(SYS_close_range, 5U, ~0U, 0U) != 0) {
    for (int fd = 5; fd < 1024; ++fd) ::close(fd);
  }
  keepA = 3;
  keepB = 4;
  return 0;
}

}  // namespace

Result<HelperEnds> forkHelper() {
  int toHelper[2], fromHelper[2];
  if (::pipe2(toHelper, O_CLOEXEC) != 0) return std::unexpected(posixError("pipe", errno));
  if (::pipe2(fromHelper, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(toHelper[0]);
    ::close(toHelper[1]);
    return std::unexpected(posixError("pipe", err));
  }
  int in = toHelper[0], out = fromHelper[1];
  pid_t pid = forkWithEnds(in, out);
  if (pid < 0) {
    int err = errno;
    for (int fd : {toHelper[0], toHelper[1], fromHelper[0], fromHelper[1]}) ::close(fd);
    return std::unexpected(posixError("fork", err));
  }
  if (pid == 0) return HelperEnds{0, in, out};
  ::close(toHelper[0]);
  ::close(fromHelper[1]);
  return HelperEnds{pid, fromHelper[0], toHelper[1]};
}

void watchHelper(pid_t pid, const char* role) {
  try {
    std::thread([pid, role] { helperGone(pid, role); }).detach();
  } catch (const std::system_error&) {
    // No thread: the next exchange notices.
  }
}

void helperGone(pid_t pid, const char* role) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid) {
    // Another thread took the status and ends the process.
    for (;;) ::pause();
  }
  endCollector(role, statusText(status));
}

void wipeSecret(std::string& secret) {
  const size_t n = secret.size();
  if (n >= 8) {
    // The search pattern lives in a mapping of its own, which is passed
    // over, so that it survives the search.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t len = (n + page - 1) / page * page;
    void* mem = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem != MAP_FAILED) {
      std::memcpy(mem, secret.data(), n);
      explicit_bzero(secret.data(), n);
      const auto own = reinterpret_cast<uintptr_t>(mem);
      for (Region r : privateAnonymousRegions()) {
        if (r.start <= own && own < r.end) {
          // Split around the pattern's own pages.
          zeroMatches({r.start, own}, static_cast<const char*>(mem), n);
          zeroMatches({own + len, r.end}, static_cast<const char*>(mem), n);
        } else {
          zeroMatches(r, static_cast<const char*>(mem), n);
        }
      }
      explicit_bzero(mem, n);
      ::munmap(mem, len);
    }
  }
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
  secret.shrink_to_fit();
}

Processes splitAgent(config::Config& cfg) {
  Processes procs;
  procs.ownReader = platform::makeSystemReader();
  std::string senderHeld;
  if (auto link = SenderLink::start(cfg)) {
    procs.sender.emplace(std::move(*link));
    senderHeld = procs.sender->held();
    wipeSecret(cfg.Token);
  } else {
    senderHeld = "en el colector (" + link.error().message + ")";
  }
  std::string proberHeld;
  if (auto prober = ProbingReader::start(*procs.ownReader)) {
    proberHeld = (*prober)->held();
    procs.reader = std::move(*prober);
  } else {
    proberHeld = "en el colector (" + prober.error().message + ")";
  }
  std::string collectorHeld = confineCollector(cfg.ReniceEnabled, !procs.sender, !procs.reader);
  if (!procs.reader) procs.reader = std::make_unique<platform::ForwardingStatsReader>(*procs.ownReader);
  logging::logf("🔒 Procesos | colector: %s | lectura: %s | envío: %s", collectorHeld.c_str(),
                proberHeld.c_str(), senderHeld.c_str());
  return procs;
}

Result<SenderLink> SenderLink::start(const config::Config& cfg) {
  auto ends = forkHelper();
  if (!ends) return std::unexpected(ends.error());
  if (ends->pid == 0) runSender(cfg, ends->read, ends->write);
  const pid_t pid = ends->pid;
  SenderLink link(pid, ends->write, ends->read);
  auto report = readFrame(link.from_);
  std::optional<std::vector<std::string>> fields;
  if (report && *report) fields = decodeFields(**report);
  if (!fields || fields->size() != 1) {
    ::kill(pid, SIGKILL);
    helperGone(pid, "envío");
  }
  link.held_ = std::move((*fields)[0]);
  watchHelper(pid, "envío");
  return link;
}

SenderLink::SenderLink(SenderLink&& other) noexcept
    : pid_(other.pid_), to_(other.to_), from_(other.from_), held_(std::move(other.held_)) {
  other.pid_ = -1;
  other.to_ = -1;
  other.from_ = -1;
}

SenderLink::~SenderLink() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
}

Result<void> SenderLink::send(std::string metricasJson, const std::string& reniceAction,
                              report::HeartbeatAnswer* answer) {
  std::string request = encodeFields({metricasJson, reniceAction});
  metricasJson.clear();
  // A sender that does not answer in frames is ended as well.
  std::optional<std::vector<std::string>> fields;
  if (writeFrame(to_, request)) {
    auto reply = readFrame(from_);
    if (reply && *reply) fields = decodeFields(**reply);
  }
  if (!fields || fields->size() != 4) {
    ::kill(pid_, SIGKILL);
    helperGone(pid_, "envío");
  }
  const int status = std::atoi((*fields)[2].c_str());
  if (answer != nullptr && status != 0) *answer = report::HeartbeatAnswer{status, std::move((*fields)[3])};
  if ((*fields)[0] == "ok") return {};
  return fail((*fields)[1].empty() ? std::string("el proceso de envío no dijo por qué") : (*fields)[1]);
}

}  // namespace orvek::privsep
