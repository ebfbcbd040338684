#include "ctl/ctl.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logging/log.h"
#include "support/fake_clock.h"
#include "support/fake_reader.h"
#include "support/subprocess.h"

namespace orvek::ctl {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;

// The built agent's fatal entry for a file, without its date and time.
std::string agentFatalLine(const std::string& path) {
  testing::Subprocess agent({ORVEK_AGENT_BIN, "-config", path});
  EXPECT_EQ(agent.wait(kPatience), 1);
  const auto& lines = agent.stderrLines();
  if (lines.empty()) return {};
  return lines[0].size() > 20 ? lines[0].substr(20) + "\n" : lines[0];
}

class CheckTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    dir_.write("agent.yml", text);
    return dir_.file("agent.yml");
  }
  testing::TempDir dir_;
};

TEST_F(CheckTest, SettingsIgnoredKeysAndStatus) {
  struct Case {
    const char* name;
    const char* yaml;
    int status;
    std::string out;  // empty: nothing expected on standard output
    std::string err;  // every line after the file's path and ": "
  } cases[] = {
      {"every key used: status 0, token hidden, password redacted",
       "api_url: https://ops:s3cret@api.internal\ntoken: abc\ninterval: 5\ndebug: yes\ncpu_threshold: 92.5\n"
       "renice_enabled: on\nrenice_consecutive: 3\nspread: yes\nhonor_retry_after: true\n",
       0,
       "api_url: https://ops:***@api.internal\ntoken: (set, hidden)\ninterval: 5\ndebug: true\n"
       "cpu_threshold: 92.5\nrenice_enabled: true\nrenice_consecutive: 3\nspread: true\n"
       "honor_retry_after: true\n",
       ""},
      {"a typo runs with the default and fails the check", "api_url: http://h\ntoken: t\nintervl: 5\n", 1,
       "api_url: http://h\ntoken: (set, hidden)\ninterval: 30\ndebug: false\ncpu_threshold: 90\n"
       "renice_enabled: false\nrenice_consecutive: 2\nspread: false\nhonor_retry_after: false\n",
       "line 3: key \"intervl\" is not a setting; the agent ignores it (did you mean \"interval\"?)\n"
       "1 part of the file ignored by the agent\n"},
      {"a key far from any setting, and a later document", "api_url: http://h\ntoken: t\ncolour: red\n---\n",
       1, "",
       "line 3: key \"colour\" is not a setting; the agent ignores it\n"
       "line 4: a second document; the agent reads the first one only\n"
       "2 parts of the file ignored by the agent\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.yaml);
    Outcome o = checkConfig(path);
    EXPECT_EQ(o.status, c.status);
    if (!c.out.empty()) {
      EXPECT_EQ(o.out, c.out);
    }
    std::string want;
    for (size_t start = 0; start < c.err.size();) {
      const size_t end = c.err.find('\n', start) + 1;
      want += path + ": " + c.err.substr(start, end - start);
      start = end;
    }
    EXPECT_EQ(o.err, want);
  }
}

// Where the agent refuses the file, the check prints the agent's own words.
TEST_F(CheckTest, RefusalIsTheAgentsOwnError) {
  struct Case {
    const char* name;
    const char* yaml;  // null: no file
    bool loads;        // the settings are printed all the same
  } cases[] = {
      {"no file", nullptr, false},
      {"a word for an integer", "interval: often\n", false},
      {"broken syntax", "api_url: [\n", false},
      {"a key given twice", "debug: true\ndebug: false\n", false},
      {"no token", "api_url: http://h\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.yaml ? write(c.yaml) : dir_.file("missing.yml");
    Outcome o = checkConfig(path);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out.empty(), !c.loads) << o.out;
    ASSERT_TRUE(o.err.ends_with("\n")) << o.err;
    const size_t last = o.err.rfind('\n', o.err.size() - 2);
    EXPECT_EQ(o.err.substr(last == std::string::npos ? 0 : last + 1),
              path + ": the agent stops with: " + agentFatalLine(path));
  }
}

// What makes the agent refuse the file or fail every cycle, each fault on a
// line of its own with the file's name and its line: the shipped file (with
// nothing set yet), placeholders, and every wrong value of a file, not only
// the first.
TEST_F(CheckTest, FindsWhatIsLeftToSetPlaceholdersAndEveryFault) {
  struct Case {
    const char* name;
    std::string yaml;              // empty: the shipped file
    std::vector<std::string> err;  // every line after the file's path and ": "
  } cases[] = {
      {"the shipped file",
       "",
       {"line 14: api_url is empty: set the base URL of the API server (https://HOST)",
        "line 18: token is empty: set the agent's token, which the API server gives",
        "the agent stops with: api_url y token son requeridos"}},
      {"placeholders",
       "api_url: https://api.example.com\ntoken: change-me\n",
       {"line 1: api_url \"https://api.example.com\" names a placeholder host (api.example.com): set the API "
        "server's own name",
        "line 2: token is a placeholder (change-me): set the agent's token, which the API server gives"}},
      {"a host that must never resolve, no token at all",
       "api_url: http://agent.invalid:8080/x\n",
       {"line 1: api_url \"http://agent.invalid:8080/x\" names a placeholder host (agent.invalid): set the "
        "API "
        "server's own name",
        "token is not set: set the agent's token, which the API server gives",
        "the agent stops with: api_url y token son requeridos"}},
      {"URLs with which every heartbeat fails: no scheme, another scheme, no host",
       "api_url: 10.0.0.5:8080\ntoken: t\n---\napi_url: api.internal/x\n",
       {"line 1: api_url \"10.0.0.5:8080\": every heartbeat would fail: first path segment in URL cannot "
        "contain colon (a URL starts with its scheme: https://10.0.0.5:8080)",
        "line 3: a second document; the agent reads the first one only",
        "1 part of the file ignored by the agent"}},
      {"a scheme the client does not speak",
       "api_url: ftp://files.internal\ntoken: t\n",
       {"line 1: api_url \"ftp://files.internal\": every heartbeat would fail: unsupported protocol scheme "
        "\"ftp\""}},
      {"no host",
       "api_url: https:///v1\ntoken: t\n",
       {"line 1: api_url \"https:///v1\": every heartbeat would fail: no host in request URL"}},
      {"no scheme at all",
       "api_url: api.internal\ntoken: t\n",
       {"line 1: api_url \"api.internal\": every heartbeat would fail: unsupported protocol scheme \"\" (a "
        "URL "
        "starts with its scheme: https://api.internal)"}},
      {"every wrong value, in the order of the text, and a placeholder beside them",
       "interval: often\ndebug: 1\nintervl: 3\napi_url: [a]\ndebug: true\ntoken: change-me\n",
       {"line 1: cannot decode \"often\" as an integer for interval",
        "line 2: cannot decode \"1\" as a boolean for debug",
        "line 3: key \"intervl\" is not a setting; the agent ignores it (did you mean \"interval\"?)",
        "line 4: cannot decode a list as a text for api_url",
        "line 5: key \"debug\" given twice (first on line 2)",
        "line 6: token is a placeholder (change-me): set the agent's token, which the API server gives",
        "1 part of the file ignored by the agent",
        "the agent stops with: Error cargando config: config YAML inválido: yaml: line 1: cannot decode "
        "\"often\" as an integer for interval"}},
      {"a fault, then broken syntax",
       "debug: 1\ntoken: [\n",
       {"line 1: cannot decode \"1\" as a boolean for debug",
        "line 3: did not find expected node content (while parsing a flow node at line 3)",
        "the agent stops with: Error cargando config: config YAML inválido: yaml: line 3: did not find "
        "expected node content (while parsing a flow node at line 3)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        c.yaml.empty() ? std::string(ORVEK_FIXTURES) + "/../../agent.example.yml" : write(c.yaml);
    Outcome o = checkConfig(path);
    EXPECT_EQ(o.status, 1);
    std::string want;
    for (const auto& line : c.err) want += path + ": " + line + "\n";
    EXPECT_EQ(o.err, want);
  }
}

// A proc tree whose PID 1 may or may not lend its root, with the mount
// tables of PID 1 and of the process itself.
class HostViewTest : public ::testing::Test {
 protected:
  static constexpr const char* kTable =
      "28 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "40 28 254:2 / /srv rw,relatime shared:20 - ext4 /dev/vdb1 rw\n";
  testing::TempDir dir_;
};

TEST_F(HostViewTest, SaysWhoseViewAndWhy) {
  struct Case {
    const char* name;
    bool root;              // 1/root is there
    const char* pid1Table;  // null: no 1/mountinfo
    const char* ownTable;
    int status;
    std::string first;    // first line of standard output
    std::string refused;  // what the refused line says after the proc root; empty: no such line
  } cases[] = {
      {"PID 1's root and table", true, kTable, "1 1 0:1 / / rw - tmpfs t rw\n", 0,
       "view: PID 1's (file systems from PROC/1/mountinfo, usage and os-release through PROC/1/root)", ""},
      {"no root, the same table", false, kTable, kTable, 0,
       "view: own, the same as PID 1's (the same mount table)", "/1/root: No such file or directory"},
      {"no root, another table", false, kTable, "1 1 0:1 / / rw - tmpfs t rw\n", 1, "view: own, not PID 1's",
       "/1/root: No such file or directory"},
      {"no root, PID 1's table unreadable", false, nullptr, kTable, 1, "view: own, not PID 1's",
       "/1/root: No such file or directory"},
      {"a root but an empty table", true, "", "", 1, "view: own, not PID 1's",
       "/1/mountinfo: lists no mounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir proc;
    const std::string p = proc.path();
    proc.write("1/comm", "init\n");
    proc.write("self/mountinfo", c.ownTable);
    if (c.pid1Table) proc.write("1/mountinfo", c.pid1Table);
    if (c.root) std::filesystem::create_directories(p + "/1/root");
    Outcome o = hostView(p);
    EXPECT_EQ(o.status, c.status);
    std::string first = c.first;
    for (size_t at; (at = first.find("PROC")) != std::string::npos;) first.replace(at, 4, p);
    EXPECT_EQ(o.out.substr(0, o.out.find('\n')), first) << o.out;
    EXPECT_NE(o.out.find("\nPID 1: init\n"), std::string::npos) << o.out;
    if (c.refused.empty())
      EXPECT_EQ(o.out.find("refused:"), std::string::npos) << o.out;
    else
      EXPECT_NE(o.out.find("refused: " + p + c.refused + "\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.empty(), c.status == 0) << o.err;
  }
}

// Where this host sits in the interval: the agent's own hash of the
// machine id and the host name that the reader gives.
TEST_F(CheckTest, OffsetIsTheHostsMomentOfTheFilesInterval) {
  struct Case {
    const char* name;
    const char* yaml;
    bool machineId;
    int status;
    std::string out;  // the first line
    std::string err;
    int64_t nextMs;  // the next moment after the clock's time
  } cases[] = {
      {"machine id and name", "interval: 10\nspread: true\n", true, 0,
       "offset: 6.182s of 10s (from the machine id and the host name \"vm\")", "", 6182},
      // 1,700,000,000 s is 20 s into a period of 30 s.
      {"the same host at 30 s", "interval: 30\nspread: true\n", true, 0,
       "offset: 6.182s of 30s (from the machine id and the host name \"vm\")", "", 16182},
      {"no machine id: the name alone", "spread: true\n", false, 0,
       "offset: 21.179s of 30s (from the host name \"vm\" alone)",
       "no machine id (fake: machineId not set)\n", 1179},
      {"spread off is said", "interval: 10\n", true, 0,
       "offset: 6.182s of 10s (from the machine id and the host name \"vm\")",
       "PATH: spread is off: the agent starts its cycles from its own start, not at this moment\n", 6182},
      {"a file the agent refuses", "spread: 1\n", true, 1, "",
       "Error cargando config: config YAML inválido: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.yaml);
    testing::FakeReader reader;
    reader.hostnameResult = std::string("vm");
    if (c.machineId) reader.machineIdResult = std::string("3d1219c7c4c5404aaa1f6d2a48adfda4");
    testing::FakeClock clock;
    Outcome o = hostOffset(path, reader, clock);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out.substr(0, o.out.find('\n')), c.out) << o.out;
    std::string err = c.err;
    if (const size_t at = err.find("PATH"); at != std::string::npos) err.replace(at, 4, path);
    if (c.status == 0) {
      EXPECT_EQ(o.err, err);
      const auto next = clock.now() + std::chrono::milliseconds(c.nextMs);
      EXPECT_NE(o.out.find("\nnext moment: " +
                           logging::localTimeText(std::chrono::system_clock::to_time_t(
                               std::chrono::floor<std::chrono::seconds>(next))) +
                           " (local time)\n"),
                std::string::npos)
          << o.out;
    } else {
      EXPECT_EQ(o.err.substr(0, err.size()), err) << o.err;
    }
  }
}

TEST(CtlCommandLineTest, CommandsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // a part of standard error
  } cases[] = {
      {{}, 2, "orvekctl: no command\nUsage: orvekctl COMMAND"},
      {{"chek"}, 2, "orvekctl: unknown command \"chek\""},
      {{"version", "x"}, 2, "orvekctl: too many arguments for version"},
      {{"check", "a", "b"}, 2, "orvekctl: too many arguments for check"},
      {{"offset", "a", "b"}, 2, "orvekctl: too many arguments for offset"},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{ORVEK_CTL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
    testing::Subprocess ctl(argv);
    EXPECT_EQ(ctl.wait(kPatience), c.status);
    EXPECT_NE(ctl.stderrText().find(c.err), std::string::npos) << ctl.stderrText();
  }
}

TEST(CtlCommandLineTest, VersionIsTheBuildsAndTheLibrariesOwn) {
  testing::Subprocess ctl({ORVEK_CTL_BIN, "version"});
  EXPECT_EQ(ctl.wait(kPatience), 0);
  const auto& lines = ctl.stdoutLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "orvek-agent " ORVEK_VERSION);
  EXPECT_EQ(lines[1], std::string("libcurl ") + curl_version_info(CURLVERSION_NOW)->version);
  bool yaml = false;
  bool ares = false;
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  for (const auto& l : lines) {
    yaml = yaml || l.starts_with("libyaml 0.");
    ares = ares || (curl->ares != nullptr && l == std::string("c-ares ") + curl->ares);
  }
  EXPECT_TRUE(yaml) << ctl.stderrText();
  // The resolver library is listed whenever libcurl was built with it.
  EXPECT_EQ(ares, curl->ares != nullptr && *curl->ares != '\0') << lines.size() << " lines";
}

// One record of this machine, in the form of the debug dump.
TEST(CtlCommandLineTest, SampleIsOneIndentedRecord) {
  testing::Subprocess ctl({ORVEK_CTL_BIN, "sample"});
  ASSERT_EQ(ctl.wait(kPatience), 0) << ctl.stderrText();
  std::string text;
  for (const auto& l : ctl.stdoutLines()) text += l + "\n";
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  auto record = nlohmann::ordered_json::parse(text);
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(record.at("hostname"), host);
  EXPECT_EQ(record.begin().key(), "hostname");
  EXPECT_GT(record.at("ram").at("total_gb").get<double>(), 0);
}

}  // namespace
}  // namespace orvek::ctl
