// The built agent against hostile inputs that its libraries' own tests meet
// one at a time: configuration files, servers, trusted roots. Real time:
// each wait is bounded by kPatience, generous for a loaded machine, and only
// ends a run that would otherwise hang.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/hostile_server.h"
#include "support/hostile_yaml.h"
#include "support/http_server.h"
#include "support/subprocess.h"
#include "support/tls.h"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;

// The built agent meets the same files: garbage ends it with the fatal
// configuration message, an alias tree with valid keys lets it start.
TEST(AgentHostileConfig, RefusesGarbageAndStartsOnAnAliasTree) {
  TempDir dir;
  dir.write("garbage.yml", randomBytes(64 * 1024, 3));
  {
    Subprocess agent({ORVEK_AGENT_BIN, "-config", dir.file("garbage.yml")});
    EXPECT_EQ(agent.wait(kPatience), 1);
    EXPECT_NE(agent.stderrText().find("Error cargando config: config YAML inválido: yaml: line "),
              std::string::npos)
        << agent.stderrText();
  }
  dir.write("laughs.yml", laughs(false) + "api_url: http://127.0.0.1:9\ntoken: t\ninterval: 3600\n");
  Subprocess agent({ORVEK_AGENT_BIN, "-config", dir.file("laughs.yml")});
  auto started = agent.waitStderr("orvek-agent iniciado", kPatience);
  ASSERT_TRUE(started) << agent.stderrText();
  EXPECT_NE(started->find("API: http://127.0.0.1:9 | Intervalo: 3600s"), std::string::npos) << *started;
}

TEST(AgentHostileServer, LoopKeepsItsPaceAndSurvivesEveryQuickFault) {
  // Connection by connection: a reset inside the headers, a reset before the
  // request is read, then a 200 whose body never ends; and round again.
  RawServer server([](RawConnection& c) {
    switch (c.index() % 3) {
      case 0:
        return hostile::resetMidHeaders()(c);
      case 1:
        return hostile::resetAtOnce()(c);
      default:
        return hostile::endlessBody()(c);
    }
  });
  TempDir dir;
  dir.write("agent.yml", "api_url: " + server.url() + "\ntoken: tok\ninterval: 1\n");
  Subprocess agent({ORVEK_AGENT_BIN, "-config", dir.file("agent.yml")});
  ASSERT_TRUE(agent.waitStderr("orvek-agent iniciado", 60s)) << agent.stderrText();

  // Cycles run back to back at an interval of 1 s, in real time (the agent
  // runs on the system clock). Each fault ends the cycle by itself, never
  // through the 10 s limit; the wait per line is generous, for a loaded
  // machine.
  const char* want[] = {
      "⚠️  Error enviando heartbeat: Post", "⚠️  Error enviando heartbeat: Post", "✅ Heartbeat",
      "⚠️  Error enviando heartbeat: Post", "⚠️  Error enviando heartbeat: Post", "✅ Heartbeat"};
  for (const char* line : want) {
    SCOPED_TRACE(line);
    auto got = agent.waitStderr("eartbeat", 60s);
    ASSERT_TRUE(got) << agent.stderrText();
    EXPECT_NE(got->find(line), std::string::npos) << *got;
    EXPECT_EQ(got->find("time limit"), std::string::npos) << *got;
  }
  EXPECT_EQ(agent.wait(0ms), std::nullopt) << "the agent ended: " << agent.stderrText();
  EXPECT_GE(server.connections(), 6u);
}

// The agent itself, with SSL_CERT_FILE and SSL_CERT_DIR in its environment,
// against a server whose certificate the test authority signed.
TEST(AgentTls, TrustsTheRootsNamedInItsEnvironment) {
  auto pki = TestPki::create();
  ASSERT_TRUE(pki) << pki.error().message;
  auto identity = TlsServerContext::create((*pki)->server());
  ASSERT_TRUE(identity) << identity.error().message;
  auto other = TestPki::create();
  ASSERT_TRUE(other) << other.error().message;
  TempDir dir;
  dir.write("empty/.keep", "");
  const std::string missing = dir.file("missing.pem");
  HttpServer server({}, {.tls = *identity});
  const std::string failed = "⚠️  Error enviando heartbeat: Post \"" + server.url() + "/agent/heartbeat\": ";
  struct Case {
    std::string name;
    std::string file;  // SSL_CERT_FILE, empty for unset
    std::string dirs;  // SSL_CERT_DIR
    std::string line;  // the start of the heartbeat's log line, after the date
  };
  const std::vector<Case> cases = {
      {"neither: the system's roots", "", "", failed},
      {"SSL_CERT_FILE with the test authority", (*pki)->caCert(), "", "✅ Heartbeat"},
      {"SSL_CERT_FILE with another authority", (*other)->caCert(), "", failed},
      {"SSL_CERT_DIR: an empty directory, then the test authority's", "",
       dir.file("empty") + ":" + (*pki)->hashedDir(), "✅ Heartbeat"},
      {"SSL_CERT_DIR with another authority", "", (*other)->hashedDir(), failed},
      {"SSL_CERT_FILE that cannot be read", missing, (*pki)->hashedDir(),
       failed + "TLS: cannot read the trusted certificates \"" + missing + "\": No such file or directory"},
  };
  std::vector<std::unique_ptr<Subprocess>> agents;
  for (const Case& c : cases) {
    agents.push_back(std::make_unique<Subprocess>(
        std::vector<std::string>{ORVEK_AGENT_BIN, "-api-url", server.url(), "-token", "tok"},
        std::vector<std::string>{"SSL_CERT_FILE=" + c.file, "SSL_CERT_DIR=" + c.dirs}, dir.path()));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto got = agents[i]->waitStderr("eartbeat", kPatience);
    ASSERT_TRUE(got) << agents[i]->stderrText();
    constexpr size_t kPrefix = sizeof("2024/05/06 07:08:09 ") - 1;
    EXPECT_EQ(got->substr(kPrefix, cases[i].line.size()), cases[i].line) << *got;
  }
  EXPECT_EQ(server.requests().size(), 2u) << "only the agents that trust the authority sent anything";
}

}  // namespace
}  // namespace orvek::testing
