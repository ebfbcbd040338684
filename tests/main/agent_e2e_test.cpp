// The built agent against the heartbeat receiver on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/http_server.h"
#include "support/subprocess.h"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;

// Starts the receiver on a free loopback port and returns that port.
int startReceiver(std::optional<Subprocess>& rx, int status = 200) {
  rx.emplace(std::vector<std::string>{ORVEK_RECEIVER_BIN, "--port", "0", "--jsonl", "--status",
                                      std::to_string(status)});
  auto line = rx->waitStderr("listening ", testing::kPatience);
  if (!line) return -1;
  return std::stoi(line->substr(line->find(' ') + 1));
}

std::string configFor(int port, const std::string& extra = "") {
  return "api_url: http://127.0.0.1:" + std::to_string(port) + "\ntoken: secreto-1\ninterval: 1\n" + extra;
}

TEST(AgentEndToEnd, StartsAndSendsHeartbeatsThatTheReceiverDecodes) {
  std::optional<Subprocess> rx;
  int port = startReceiver(rx);
  ASSERT_GT(port, 0);
  TempDir dir;
  dir.write("agent.yml", configFor(port));
  Subprocess agent({ORVEK_AGENT_BIN, "-config", dir.file("agent.yml")});

  auto started = agent.waitStderr("orvek-agent iniciado", testing::kPatience);
  ASSERT_TRUE(started) << agent.stderrText();
  // Local-time prefix, then the start-up line with the file's settings.
  EXPECT_TRUE(std::regex_match(
      *started,
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 🚀 orvek-agent iniciado \| API: http://127\.0\.0\.1:\d+ \| Intervalo: 1s \| Renice: false \(umbral 90%, 2 reportes\))")))
      << *started;
  EXPECT_EQ(agent.stderrText().find("secreto-1"), std::string::npos) << "token logged";

  auto accepted = agent.waitStderr("✅ Heartbeat", testing::kPatience);
  ASSERT_TRUE(accepted) << agent.stderrText();
  EXPECT_TRUE(std::regex_search(
      *accepted, std::regex(R"(✅ Heartbeat \| RAM: \d+\.\d% \| CPU: \d+\.\d% \| TCP: \d+ \| Procs: \d+$)")))
      << *accepted;

  auto got = rx->waitStdout("\"n\":1", testing::kPatience);
  ASSERT_TRUE(got);
  auto req = nlohmann::json::parse(*got);
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/agent/heartbeat");
  const auto& hb = req["heartbeat"];
  ASSERT_TRUE(hb.is_object()) << *got;
  EXPECT_EQ(hb["token"], "secreto-1");
  EXPECT_FALSE(hb.contains("renice_action"));
  auto rec = nlohmann::json::parse(hb["metricas"].get<std::string>());
  EXPECT_FALSE(rec["os"].get<std::string>().empty());
  EXPECT_FALSE(rec["arch"].get<std::string>().empty());
  EXPECT_FALSE(rec["hostname"].get<std::string>().empty());
  EXPECT_GT(rec["uptime_seg"].get<uint64_t>(), 0u);
  EXPECT_TRUE(std::regex_match(rec["reportado_en"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // The second cycle follows one interval later.
  EXPECT_TRUE(rx->waitStdout("\"n\":2", testing::kPatience));
}

// With spread, the start-up line is the same, and the next one says when
// the first cycle starts: at the host's moment, the one orvekctl offset
// prints, and no heartbeat goes before it.
TEST(AgentEndToEnd, SpreadSaysWhenTheFirstCycleStarts) {
  std::optional<Subprocess> rx;
  int port = startReceiver(rx);
  ASSERT_GT(port, 0);
  TempDir dir;
  dir.write("agent.yml", "api_url: http://127.0.0.1:" + std::to_string(port) +
                             "\ntoken: secreto-1\ninterval: 4\nspread: true\n");
  Subprocess offset({ORVEK_CTL_BIN, "offset", dir.file("agent.yml")});
  ASSERT_EQ(offset.wait(testing::kPatience), 0) << offset.stderrText();
  std::smatch m;
  const std::string first = offset.stdoutLines().at(0);
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"(offset: (\d+\.\d{3}s) of 4s \(from .*\))"))) << first;
  const std::string moment = m[1];

  Subprocess agent({ORVEK_AGENT_BIN, "-config", dir.file("agent.yml")});
  ASSERT_TRUE(agent.waitStderr("✅ Heartbeat", testing::kPatience)) << agent.stderrText();
  const auto& lines = agent.stderrLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" 🚀 orvek-agent iniciado | API: http://127.0.0.1:"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" | Intervalo: 4s | Renice: false (umbral 90%, 2 reportes)"), std::string::npos)
      << lines[0];
  ASSERT_TRUE(std::regex_match(
      lines[1], m,
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 🕒 Primer heartbeat en el ciclo de las (\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) \(momento del host: (\d+\.\d{3}s) de cada 4s\))")))
      << lines[1];
  EXPECT_EQ(m[2], moment);
  // The first heartbeat's line comes after the announced second (the
  // collection takes one more); the date and time read in order as text.
  const std::string announced = m[1];
  size_t beat = 2;
  while (beat < lines.size() && lines[beat].find("✅ Heartbeat") == std::string::npos) ++beat;
  ASSERT_LT(beat, lines.size());
  EXPECT_GT(lines[beat].substr(0, 19), announced) << lines[beat];
  EXPECT_TRUE(rx->waitStdout("\"n\":1", testing::kPatience));
}

// With honor_retry_after, a 503 with Retry-After holds back the heartbeats
// of the cycles that start before its moment: they log the hold line
// instead, and the next heartbeat reaches the server only after it.
TEST(AgentEndToEnd, RetryAfterHoldsTheHeartbeatsUntilItsMoment) {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  HttpServer server([&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    if (arrivals.size() > 1) return Reply::withStatus(200, "{\"status\":\"ok\"}");
    Reply busy = Reply::withStatus(503, "{\"error\":\"busy\"}");
    busy.headers.emplace_back("Retry-After", "3");
    return busy;
  });
  TempDir dir;
  dir.write("agent.yml", "api_url: " + server.url() + "\ntoken: t\ninterval: 1\nhonor_retry_after: true\n");
  Subprocess agent({ORVEK_AGENT_BIN, "-config", dir.file("agent.yml")});
  ASSERT_TRUE(agent.waitStderr("⚠️  Error enviando heartbeat: API respondió 503", testing::kPatience))
      << agent.stderrText();
  ASSERT_TRUE(agent.waitStderr("✅ Heartbeat", testing::kPatience)) << agent.stderrText();
  std::vector<std::string> between;
  bool after503 = false;
  for (const auto& line : agent.stderrLines()) {
    if (line.find("API respondió 503") != std::string::npos) {
      after503 = true;
    } else if (line.find("✅ Heartbeat") != std::string::npos) {
      break;
    } else if (after503) {
      between.push_back(line);
    }
  }
  ASSERT_FALSE(between.empty()) << agent.stderrText();
  for (const auto& line : between) {
    EXPECT_TRUE(std::regex_search(
        line,
        std::regex(
            R"(⏳ Heartbeat en espera hasta las \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \(Retry-After del servidor\)$)")))
        << line;
  }
  std::lock_guard lock(mutex);
  ASSERT_GE(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], 3s) << "a heartbeat went before the moment";
}

// The command that runs a program where no new task can be started: a
// limit of one task (RLIMIT_NPROC, through prlimit) for the user it runs
// as, so every clone(2) fails with EAGAIN, as it does under a limit on a
// service's tasks. The kernel does not apply that limit to root, so as
// root the program runs as a user that nothing else runs as (through
// setpriv): the limit counts every process of that user, another run's
// of this test included. The limit reaches a static program as well as a
// dynamic one.
std::vector<std::string> withoutNewTasks(std::vector<std::string> argv, uid_t user) {
  std::vector<std::string> cmd;
  if (geteuid() == 0) {
    const std::string id = std::to_string(user);
    cmd = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  cmd.insert(cmd.end(), {"/usr/bin/prlimit", "--nproc=1", "--"});
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

// Where no thread can be started (a limit on the service's tasks), the agent
// keeps reporting: the usage queries and the thread that closes idle
// connections are given up, not the process.
TEST(AgentEndToEnd, KeepsReportingWhenNoThreadCanBeStarted) {
  // The limit must bite: a shell under it runs, but cannot start a command.
  const uid_t user = unusedUserId();
  Subprocess probe(withoutNewTasks({"/bin/sh", "-c", "echo running; /bin/true && echo started"}, user));
  ASSERT_TRUE(probe.waitStdout("running", testing::kPatience)) << probe.stderrText();
  ASSERT_FALSE(probe.waitStdout("started", 10s)) << "the task limit did not hold";

  std::optional<Subprocess> rx;
  int port = startReceiver(rx);
  ASSERT_GT(port, 0);
  TempDir dir;
  dir.write("agent.yml", configFor(port));
  // The user the agent runs as reads the file through the folder.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // The probe has ended: its user runs nothing now.
  ASSERT_TRUE(probe.wait(kPatience));
  Subprocess agent(withoutNewTasks({ORVEK_AGENT_BIN, "-config", dir.file("agent.yml")}, user));
  for (const char* n : {"\"n\":1", "\"n\":2", "\"n\":3"}) {
    EXPECT_TRUE(rx->waitStdout(n, testing::kPatience)) << n << "\n" << agent.stderrText();
  }
  EXPECT_EQ(agent.stderrText().find("terminate"), std::string::npos) << agent.stderrText();
}

TEST(AgentEndToEnd, LogsAFailedHeartbeatAndKeepsGoing) {
  std::optional<Subprocess> rx;
  int port = startReceiver(rx, 500);
  ASSERT_GT(port, 0);
  TempDir dir;
  dir.write("agent.yml", configFor(port));
  Subprocess agent({ORVEK_AGENT_BIN, "-config", dir.file("agent.yml")});
  auto failed = agent.waitStderr("Error enviando heartbeat", testing::kPatience);
  ASSERT_TRUE(failed) << agent.stderrText();
  EXPECT_NE(failed->find("⚠️  Error enviando heartbeat: API respondió 500"), std::string::npos) << *failed;
  EXPECT_TRUE(agent.waitStderr("Error enviando heartbeat", testing::kPatience))
      << "the loop stopped after a failure";
}

TEST(AgentEndToEnd, StartUpOutcomes) {
  TempDir dir;
  dir.write("url-only.yml", "api_url: http://127.0.0.1:9\n");
  dir.write("bad.yml", "interval: [1, 2]\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> stderrHas;
  } cases[] = {
      {"no file, no options",
       {},
       1,
       {"Error cargando config: no se pudo leer agent.yml: ",
        "\nUso: orvek-agent --api-url=https://... --token=..."}},
      {"url but no token", {"-config", dir.file("url-only.yml")}, 1, {"api_url y token son requeridos"}},
      {"invalid file, no options",
       {"-config", dir.file("bad.yml")},
       1,
       {"Error cargando config: config YAML inválido: "}},
      {"help", {"-h"}, 0, {"Usage of ", "  -config string\n"}},
      {"undefined option", {"--nope"}, 2, {"flag provided but not defined: -nope\n", "Usage of "}},
      {"option without value", {"-token"}, 2, {"flag needs an argument: -token\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{ORVEK_AGENT_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess agent(argv, {}, dir.path());
    EXPECT_EQ(agent.wait(testing::kPatience), c.status);
    std::string err = agent.stderrText();
    for (const auto& want : c.stderrHas) EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_EQ(err.find("iniciado"), std::string::npos) << err;
  }
}

TEST(AgentEndToEnd, StartUpLineEscapesControlCharactersOfTheURL) {
  TempDir dir;
  Subprocess agent(
      {ORVEK_AGENT_BIN, "--api-url=http://127.0.0.1:9/\n2024/05/06 07:08:09 ✅\x1b[2K", "-token", "t"}, {},
      dir.path());
  auto started = agent.waitStderr("iniciado", testing::kPatience);
  ASSERT_TRUE(started) << agent.stderrText();
  EXPECT_NE(started->find("| API: http://127.0.0.1:9/\\n2024/05/06 07:08:09 ✅\\x1b[2K | Intervalo: 30s"),
            std::string::npos)
      << *started;
}

TEST(AgentEndToEnd, OptionsAloneRunWithoutAFile) {
  std::optional<Subprocess> rx;
  int port = startReceiver(rx);
  ASSERT_GT(port, 0);
  TempDir dir;
  Subprocess agent(
      {ORVEK_AGENT_BIN, "--api-url=http://ana:clave-9@127.0.0.1:" + std::to_string(port), "-token", "tok"},
      {}, dir.path());
  auto started = agent.waitStderr("iniciado", testing::kPatience);
  ASSERT_TRUE(started) << agent.stderrText();
  EXPECT_NE(started->find("Intervalo: 30s | Renice: false (umbral 0%, 0 reportes)"), std::string::npos)
      << *started;
  // The URL's password is never logged; the server still gets the credentials.
  EXPECT_NE(started->find("API: http://ana:***@127.0.0.1:"), std::string::npos) << *started;
  EXPECT_TRUE(agent.waitStderr("✅ Heartbeat", testing::kPatience)) << agent.stderrText();
  EXPECT_EQ(agent.stderrText().find("clave-9"), std::string::npos);
  auto got = rx->waitStdout("\"n\":1", testing::kPatience);
  ASSERT_TRUE(got);
  EXPECT_EQ(nlohmann::json::parse(*got)["headers"]["Authorization"], "Basic YW5hOmNsYXZlLTk=");
}

TEST(AgentEndToEnd, PasswordWithSlashQuestionMarkOrNumberSignIsNeverLogged) {
  const std::string closed = std::to_string(freeLoopbackPort());
  // Each password holds "hunter2" after the character that would end it early.
  for (const char* sep : {"/", "?", "#"}) {
    SCOPED_TRACE(sep);
    const std::string url = std::string("http://127.0.0.1:") + closed + sep + "hunter2@127.0.0.1:" + closed;
    TempDir dir;
    dir.write("agent.yml", "api_url: \"" + url + "\"\ntoken: tok\ninterval: 1\n");
    Subprocess agent({ORVEK_AGENT_BIN, "-config", dir.file("agent.yml")});
    auto started = agent.waitStderr("iniciado", testing::kPatience);
    ASSERT_TRUE(started) << agent.stderrText();
    EXPECT_NE(started->find("API: http://127.0.0.1:***@127.0.0.1:" + closed + " |"), std::string::npos)
        << *started;
    // Two cycles' errors.
    ASSERT_TRUE(agent.waitStderr("Error enviando heartbeat", testing::kPatience)) << agent.stderrText();
    ASSERT_TRUE(agent.waitStderr("Error enviando heartbeat", testing::kPatience)) << agent.stderrText();
    EXPECT_EQ(agent.stderrText().find("hunter2"), std::string::npos) << agent.stderrText();
  }
}

}  // namespace
}  // namespace orvek::testing
