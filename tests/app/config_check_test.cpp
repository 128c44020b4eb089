// -check-config run as an operator runs it: the real program, through a link in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/default_config.h"
#include "tests/support/signing.h"
#include "tests/support/support.h"

using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A scratch installation holding the given files (paths relative to it).
class Scratch {
 public:
  explicit Scratch(const std::map<std::string, std::string>& files) {
    std::filesystem::create_symlink(testsupport::BuildPath("zelvo-user-app"), dir_ / "zelvo-user-app");
    for (const auto& [rel, text] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir_ / rel).parent_path());
      WriteFile(dir_ / rel, text);
    }
  }
  // Exit status; the output is in out.
  int check() {
    Process p({.argv = {dir_ / "zelvo-user-app", "-check-config"}, .cwd = dir_.path(),
               .stdoutPath = outDir_ / "out", .stderrPath = outDir_ / "err"});
    int status = p.Wait();
    out = ReadFile(outDir_ / "out");
    err = ReadFile(outDir_ / "err");
    return status;
  }
  // Every entry below the directory with its kind, size and digest.
  std::string listing() const {
    std::string list;
    std::vector<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
      list += p.string() + " ";
      if (std::filesystem::is_symlink(p)) {
        list += "-> " + std::filesystem::read_symlink(p).string();
      } else if (std::filesystem::is_directory(p)) {
        list += "dir";
      } else {
        list += testsupport::SizeAndDigest(ReadFile(p));
      }
      list += "\n";
    }
    return list;
  }
  std::string path(const std::string& rel) const { return dir_ / rel; }

  std::string out, err;

 private:
  TempDir dir_;
  TempDir outDir_;
};

// One MQTT server; members replaces or adds members (raw JSON text after the name).
std::string mqttServer(const std::string& name, const std::string& members = "") {
  return R"({"enable":true,"name":")" + name + R"(","protocol":"zelvo-private","dataBackfill":false,)" +
         R"("brokerAddress":"tcp://127.0.0.1:1883","qos":1,"topics":{"pub":"p/${id}","sub":"s/${id}","offline":""})" +
         members + "}";
}

std::string imagServer(const std::string& putUrl) {
  return R"({"enable":true,"name":"IMG","imagBackfill":true,"putUrl":")" + putUrl + R"("})";
}

std::string serversFile(const std::string& mqtt, const std::string& imag = "") {
  return R"({"mqttServers":[)" + mqtt + R"(],"imagServers":[)" + imag + R"(],"upgrServers":[]})";
}

// The servers.json scripts/run.sh writes for the demo, with its variables set as the script sets them.
std::string demoServersFile() {
  const std::string script = ReadFile(testsupport::SourcePath("scripts/run.sh"));
  const std::string open = "<<JSON\n";
  const size_t from = script.find(open);
  const size_t to = script.find("\nJSON\n", from);
  if (from == std::string::npos || to == std::string::npos) return "";
  std::string text = script.substr(from + open.size(), to + 1 - from - open.size());
  std::smatch m;
  for (const char* var : {"broker_port", "ftp_port"}) {
    if (!std::regex_search(script, m, std::regex(std::string("\n") + var + "=(\\d+)\n"))) return "";
    text = std::regex_replace(text, std::regex(std::string("\\$") + var), m[1].str());
  }
  return std::regex_replace(text, std::regex(R"(\\\$\{id\})"), "${id}");
}

}  // namespace

// Each broken file: every problem is named with its file and place, the verdict is a failure, and
// nothing on disk changes (no default written, no copy kept, no directory or log made).
TEST(CheckConfig, BrokenFilesGiveEveryProblemWithItsPlaceAndChangeNothing) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> want;  // every problem's line, file paths relative to the scratch directory
  };
  const std::string ok = serversFile(mqttServer("A"));
  const std::vector<Case> cases = {
      {"syntax",
       {{"config/servers.json", "{\n  \"mqttServers\": [\n    {\"name\": \"A\",}\n  ]\n}\n"}},
       {"config/servers.json: line 3, column 18: invalid character '}' looking for beginning of object key string"}},
      {"types, every one",
       {{"config/servers.json",
         serversFile(mqttServer("A") + "," + mqttServer("B", R"(,"qos":"1")"),
                     R"({"enable":1,"name":"IMG","putUrl":"ftp://h:21/x"})")}},
       {"config/servers.json: mqttServers[1].qos: json: cannot unmarshal string into field "
        "ConfigFile.mqttServers.qos of type uint8",
        "config/servers.json: imagServers[0].enable: json: cannot unmarshal number into field "
        "ConfigFile.imagServers.enable of type bool"}},
      {"unknown members",
       {{"config/servers.json", serversFile(mqttServer("A", R"(,"brokerAdress":"tcp://h:1","topics":{"pubb":"x"})"))}},
       {"config/servers.json: mqttServers[0].brokerAdress: not a known member; a start ignores it",
        "config/servers.json: mqttServers[0].topics.pubb: not a known member; a start ignores it"}},
      {"URLs that do not parse",
       {{"config/servers.json",
         serversFile(mqttServer("A", R"(,"brokerAddress":"tcp://127.0.0.1:x")"),
                     imagServer("ftp://u:s3cret@h:port/${id}"))}},
       {R"(config/servers.json: mqttServers[0].brokerAddress: parse "tcp://127.0.0.1:x": invalid port ":x" after host)",
        R"(config/servers.json: imagServers[0].putUrl: parse "ftp://u:******@h:port/000000000000000": invalid port ":port" after host)"}},
      {"schemes not supported, a port missing",
       {{"config/servers.json",
         serversFile(mqttServer("A", R"(,"brokerAddress":"http://127.0.0.1:1883")"), imagServer("sftp://h:22/x"))},
        {"config/config.ini", testsupport::kDefaultLogConfig}},
       {R"(config/servers.json: mqttServers[0].brokerAddress: scheme "http" is not supported (tcp, mqtt, ssl, mqtts, ws, wss); a start makes no client for this server)",
        R"(config/servers.json: imagServers[0].putUrl: scheme "sftp" is not supported (only ftp))"}},
      {"TLS files",
       {{"config/servers.json",
         serversFile(mqttServer("A", R"(,"brokerAddress":"ssl://h:8883","caFile":"ca.pem","certFile":"/nonexistent/c.pem")"))}},
       {"config/servers.json: mqttServers[0]: mqtt certFile and keyFile must be given together; a start makes no "
        "client for this server",
        "config/servers.json: mqttServers[0].caFile: open config/ca.pem: No such file or directory",
        "config/servers.json: mqttServers[0].certFile: open /nonexistent/c.pem: No such file or directory"}},
      {"names",
       {{"config/servers.json", serversFile(mqttServer("A") + "," + mqttServer("A") + "," + mqttServer(" "))}},
       {R"(config/servers.json: mqttServers[1].name: MQTT服务器名称不能重复且需唯一: "A"; a start fails)",
        R"(config/servers.json: mqttServers[2].name: MQTT服务器名称不能为空且需唯一: " "; a start fails)"}},
      {"config.ini",
       {{"config/servers.json", ok}, {"config/config.ini", "[Log]\nLevel = loud\nTarget all\nMaxFileSize = 5\n"}},
       {R"(config/config.ini: line 3: "Target all" is not a [section], a key = value or a comment; a start ignores it)",
        R"(config/config.ini: [Log] Level = "loud" is not one of trace, debug, info, warn, error, fatal, panic; using info)"}},
      {"upgrade key",
       {{"config/servers.json", ok}, {"config/upgrade.pub", "not a key\n"}},
       {"config/upgrade.pub: upgrade key config/upgrade.pub: no public key in PEM form (unsupported); every firmware "
        "would be refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s(c.files);
    const std::string before = s.listing();
    EXPECT_EQ(s.check(), 1);
    std::string out = s.out;
    for (size_t at; (at = out.find(s.path(""))) != std::string::npos;) out.erase(at, s.path("").size());
    for (const auto& line : c.want) EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    // And nothing else is counted.
    EXPECT_TRUE(out.ends_with(std::to_string(c.want.size()) + (c.want.size() == 1 ? " problem" : " problems") +
                              " found: a start would not run with exactly the configuration in config\n"))
        << out;
    EXPECT_EQ(s.err, "");
    EXPECT_EQ(s.listing(), before);
  }
}

// The demo's configuration passes, and so does a directory without any: the start would write the
// defaults, which the check says without writing them.
TEST(CheckConfig, TheDemoConfigurationAndMissingFilesPass) {
  const std::string demo = demoServersFile();
  ASSERT_NE(demo.find("\"putUrl\": \"ftp://zelvo:zelvo@127.0.0.1:18821/${id}\""), std::string::npos) << demo;
  for (const auto& files : std::vector<std::map<std::string, std::string>>{
           {{"config/servers.json", demo}},
           {{"config/servers.json", demo}, {"config/config.ini", testsupport::kDefaultLogConfig}},
           {{"config/servers.json", demo}, {"config/upgrade.pub", testsupport::SigningKey().PublicKey()}},
           {}}) {
    Scratch s(files);
    const std::string before = s.listing();
    EXPECT_EQ(s.check(), 0) << s.out;
    EXPECT_TRUE(s.out.ends_with("configuration OK: a start would run with exactly the configuration in " +
                                s.path("config") + "\n"))
        << s.out;
    const bool iniMissing = !files.contains("config/config.ini");
    EXPECT_EQ(s.out.find(s.path("config/config.ini") + ": missing: a start writes it with the default logging "
                                                       "settings\n") != std::string::npos,
              iniMissing)
        << s.out;
    EXPECT_EQ(s.out.find(s.path("config/servers.json") + ": missing: a start writes the built-in default and uses "
                                                         "it\n") != std::string::npos,
              files.empty())
        << s.out;
    EXPECT_EQ(s.out.find(s.path("config/upgrade.pub") + ": missing: firmware is installed without a signature "
                                                        "check\n") != std::string::npos,
              !files.contains("config/upgrade.pub"))
        << s.out;
    EXPECT_EQ(s.listing(), before);
  }
}
