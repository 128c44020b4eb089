#include "app/mqtt_reporter/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>

#include "tests/support/support.h"

namespace {

using mqtt_reporter::LoadServerConfig;
using testsupport::ReadFile;
using testsupport::WriteFile;

std::string mqttServer(const std::string& name, const std::string& protocol, bool backfill) {
  return R"({"name":")" + name + R"(","protocol":")" + protocol + R"(","dataBackfill":)" +
         (backfill ? "true" : "false") + "}";
}

std::string imagServer(const std::string& name, bool backfill) {
  return R"({"name":")" + name + R"(","imagBackfill":)" + (backfill ? "true" : "false") + "}";
}

TEST(ServerConfig, MissingFileGetsTheDefaultWithTheDeviceID) {
  testsupport::TempDir dir;
  const std::string path = dir / "servers.json";
  auto cfg = LoadServerConfig(path, "860000000000001");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(ReadFile(path), mqtt_reporter::DefaultConfigText() + "\n");

  auto mqtt = (*cfg)->GetMQTTServers();
  ASSERT_EQ(mqtt.size(), 1u);
  EXPECT_TRUE(mqtt[0].Enable);
  EXPECT_EQ(mqtt[0].Name, "ZELVO-MQTT-SERVER");
  EXPECT_EQ(mqtt[0].Protocol, "zelvo-private");
  EXPECT_TRUE(mqtt[0].DataBackfill);
  EXPECT_TRUE(mqtt[0].BrokerAddress.starts_with("tcp://"));
  EXPECT_TRUE(mqtt[0].BrokerAddress.ends_with(":61883"));
  EXPECT_EQ(mqtt[0].Qos, 1);
  EXPECT_EQ(mqtt[0].Topics.Pub, "/zelvo/vur/pub/860000000000001");
  EXPECT_EQ(mqtt[0].Topics.Sub, "/zelvo/vur/sub/860000000000001");
  EXPECT_EQ(mqtt[0].Topics.Offline, "/zelvo/vur/offline/860000000000001");

  auto imag = (*cfg)->GetImagServers();
  ASSERT_EQ(imag.size(), 1u);
  EXPECT_EQ(imag[0].Name, "ZELVO-VUR-IMG-FTP-SERVER");
  EXPECT_TRUE(imag[0].Enable && imag[0].ImagBackfill);
  EXPECT_TRUE(imag[0].PutURL.starts_with("ftp://"));
  EXPECT_TRUE(imag[0].PutURL.ends_with(":21/860000000000001"));

  auto upgr = (*cfg)->GetUpgrServers();
  ASSERT_EQ(upgr.size(), 3u);
  const char* names[][2] = {{"mcu", "MCUUpgrade.rbl"}, {"hmi", "HMIUpgrade.zip"}, {"rtu", "RTUUpgrade.tgz"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(upgr[i].Enable);
    EXPECT_EQ(upgr[i].HWType, names[i][0]);
    EXPECT_EQ(upgr[i].SFType, "vur");
    EXPECT_TRUE(upgr[i].GetURL.ends_with(std::string("/vur-manual-upgrade/") + names[i][1])) << upgr[i].GetURL;
    EXPECT_NE(upgr[i].GetURL.find(":21/"), std::string::npos);
  }
}

TEST(ServerConfig, DefaultTextKeepsItsKeyOrderAndIndentation) {
  const std::string& text = mqtt_reporter::DefaultConfigText();
  EXPECT_TRUE(text.starts_with("{\n  \"mqttServers\": [\n    {\n      \"enable\": true,\n"));
  std::vector<size_t> at;
  for (const char* key : {"\"enable\"", "\"name\"", "\"protocol\"", "\"dataBackfill\"", "\"brokerAddress\"",
                          "\"username\"", "\"password\"", "\"qos\"", "\"topics\"", "\"pub\"", "\"sub\"",
                          "\"offline\"", "\"imagServers\"", "\"imagBackfill\"", "\"putUrl\"", "\"upgrServers\"",
                          "\"hwtype\"", "\"sftype\"", "\"getUrl\""}) {
    at.push_back(text.find(key));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_FALSE(text.ends_with("\n"));
}

// The default replaces a broken file, but the operator's file is kept beside it, owner-only (it
// holds passwords), and the warnings say where the fault is and where the copy went.
TEST(ServerConfig, UnparsableFileIsKeptAndReplacedByTheDefault) {
  struct Case {
    std::string broken;
    std::string error;  // the warning's error text
  } cases[] = {
      {"{\"mqttServers\": [", "unexpected end of JSON input (line 1, column 18)"},
      {"", "unexpected end of JSON input (line 1, column 1)"},
      {"{\n  \"mqttServers\": [],\n}\n", "invalid character '}' looking for beginning of object key string (line 3, column 1)"},
      {"{\n \"upgrServers\": [{\"sftype\": \"vür\" \"getUrl\": \"x\"}]}",
       "invalid character '\"' after object key:value pair (line 2, column 42)"},
      {"null", "json: cannot unmarshal null into value of type ConfigFile"},
      {"[]", "json: cannot unmarshal array into value of type ConfigFile"},
      {"{\"mqttServers\":[{\"qos\":256}]}",
       "json: cannot unmarshal number 256 into field ConfigFile.mqttServers.qos of type uint8"},
      {"{\"mqttServers\":[{\"qos\":\"1\"}]}",
       "json: cannot unmarshal string into field ConfigFile.mqttServers.qos of type uint8"},
      {"{\"imagServers\":{}}", "json: cannot unmarshal object into field ConfigFile.imagServers of type []ImagServer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broken);
    testsupport::AppTree tree;
    const std::string path = tree.base() + "/config/servers.json";
    WriteFile(path, c.broken);
    auto cfg = LoadServerConfig(path, "dev1");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ(ReadFile(path), mqtt_reporter::DefaultConfigText() + "\n");
    EXPECT_EQ((*cfg)->GetMQTTServers().at(0).Name, "ZELVO-MQTT-SERVER");
    EXPECT_EQ(tree.CountLog("[Reporter] 解析配置文件 " + path + " 失败，使用默认配置: " + c.error + "!"), 1u)
        << tree.Log();

    std::vector<std::string> copies;
    for (const auto& e : std::filesystem::directory_iterator(tree.base() + "/config")) {
      if (e.path().filename().string().starts_with("servers.json.broken-")) copies.push_back(e.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(std::regex_match(copies[0], std::regex(".*/servers\\.json\\.broken-\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d")))
        << copies[0];
    EXPECT_EQ(ReadFile(copies[0]), c.broken);
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(tree.CountLog("[Reporter] 无法解析的配置文件已另存为 " + copies[0]), 1u);
  }
}

// A second broken file within the same second does not overwrite the first copy.
TEST(ServerConfig, BrokenCopiesNeverOverwriteEachOther) {
  testsupport::AppTree tree;
  const std::string path = tree.base() + "/config/servers.json";
  std::set<std::string> kept;
  for (const std::string broken : {"{1", "{2", "{3"}) {
    WriteFile(path, broken);
    ASSERT_TRUE(LoadServerConfig(path, "dev1").ok());
  }
  for (const auto& e : std::filesystem::directory_iterator(tree.base() + "/config")) {
    if (e.path().filename().string().starts_with("servers.json.broken-")) kept.insert(ReadFile(e.path()));
  }
  EXPECT_EQ(kept, (std::set<std::string>{"{1", "{2", "{3"}));
}

TEST(ServerConfig, DefaultIsUsedWhenItCannotBeWritten) {
  testsupport::AppTree tree;
  const std::string path = tree.base() + "/no-such-dir/servers.json";
  auto cfg = LoadServerConfig(path, "dev1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ((*cfg)->GetMQTTServers().size(), 1u);
  EXPECT_EQ(tree.CountLog("[Reporter] 生成默认配置文件失败: "), 1u);
}

TEST(ServerConfig, ReadErrorOtherThanAbsenceIsReturned) {
  testsupport::TempDir dir;
  auto cfg = LoadServerConfig(dir.path(), "dev1");  // a directory
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(testsupport::Exists(dir.path()));
}

TEST(ServerConfig, BlankDeviceIDFailsBeforeTheFileIsTouched) {
  testsupport::TempDir dir;
  for (const char* id : {"", " \t\n"}) {
    auto cfg = LoadServerConfig(dir / "servers.json", id);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Message(), "device id is empty");
    EXPECT_FALSE(testsupport::Exists(dir / "servers.json"));
  }
}

TEST(ServerConfig, ChecksNamesAndBackfillFlags) {
  struct Case {
    std::string file;
    std::string err;  // empty: loads
  };
  const std::vector<Case> cases = {
      {R"({"mqttServers":[)" + mqttServer("a", "p", true) + "," + mqttServer("b", "q", true) + "]}", ""},
      {R"({"mqttServers":[)" + mqttServer("a", "p", true) + "," + mqttServer("b", "p", true) + "]}",
       R"("p"协议下只能有一个MQTT服务器启用数据补录: "a", "b")"},
      {R"({"mqttServers":[{"enable":false,"name":""}]})", R"(MQTT服务器名称不能为空且需唯一: "")"},
      {R"({"mqttServers":[{"name":"  "}]})", R"(MQTT服务器名称不能为空且需唯一: "  ")"},
      {R"({"mqttServers":[{"name":"a"},{"name":"a"}]})", R"(MQTT服务器名称不能重复且需唯一: "a")"},
      {R"({"mqttServers":[{"name":"a"},{"name":" a"}]})", ""},
      {R"({"imagServers":[{"name":""}]})", R"(IMAG服务器名称不能为空且需唯一: "")"},
      {R"({"imagServers":[{"name":"x"},{"name":"x"}]})", R"(IMAG服务器名称不能重复且需唯一: "x")"},
      {R"({"imagServers":[)" + imagServer("x", true) + "," + imagServer("y", false) + "," + imagServer("z", true) +
           "]}",
       R"(IMAG服务器只能有一个启用图片上传补录功能: "x", "z")"},
      {R"({"upgrServers":[{"hwtype":""},{"hwtype":""}]})", ""},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const std::string path = dir / "servers.json";
    WriteFile(path, c.file);
    auto cfg = LoadServerConfig(path, "dev1");
    if (c.err.empty()) {
      EXPECT_TRUE(cfg.ok()) << c.file << ": " << cfg.error().Message();
    } else {
      EXPECT_EQ(cfg.error().Message(), c.err) << c.file;
    }
    EXPECT_EQ(ReadFile(path), c.file) << "a checked file is never rewritten";
  }
}

TEST(ServerConfig, ExpandsTheDeviceIDInTopicsAndURLsOnly) {
  testsupport::TempDir dir;
  const std::string path = dir / "servers.json";
  WriteFile(path, R"({"MQTTSERVERS":[{"name":"n${id}","brokerAddress":"tcp://h/${id}","protocol":"${id}",
    "username":"${id}","topics":{"Pub":"/${id}/x/${id}","sub":"s${id}","offline":"${id}"},"extra":1}],
    "imagServers":[{"name":"i","putUrl":"ftp://h/${id}"}],"upgrServers":[{"getUrl":"ftp://h/${id}/f"}]})");
  auto cfg = LoadServerConfig(path, "$" "{id}7");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto m = (*cfg)->GetMQTTServers().at(0);
  EXPECT_EQ(m.Topics.Pub, "/${id}7/x/${id}7") << "the identity is inserted, not expanded again";
  EXPECT_EQ(m.Topics.Sub, "s${id}7");
  EXPECT_EQ(m.Topics.Offline, "${id}7");
  EXPECT_EQ(m.Name, "n${id}");
  EXPECT_EQ(m.BrokerAddress, "tcp://h/${id}");
  EXPECT_EQ(m.Protocol, "${id}");
  EXPECT_EQ(m.Username, "${id}");
  EXPECT_EQ((*cfg)->GetImagServers().at(0).PutURL, "ftp://h/${id}7");
  EXPECT_EQ((*cfg)->GetUpgrServers().at(0).GetURL, "ftp://h/${id}7/f");
}

TEST(ServerConfig, GetUpgradeURLMatchesWithoutCaseAndSkipsDisabled) {
  testsupport::TempDir dir;
  const std::string path = dir / "servers.json";
  WriteFile(path, R"({"upgrServers":[
    {"enable":true,"hwtype":"hmi","sftype":"vur","getUrl":"u-hmi"},
    {"enable":false,"hwtype":"mcu","sftype":"vur","getUrl":"u-disabled"},
    {"enable":true,"hwtype":"mcu","sftype":"other","getUrl":"u-other"},
    {"enable":true,"hwtype":"mcu","sftype":"vur","getUrl":"u-mcu"},
    {"enable":true,"hwtype":"MCU","sftype":"VUR","getUrl":"u-later"}]})");
  auto cfg = LoadServerConfig(path, "dev1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ((*cfg)->GetUpgradeURL("MCU", "VUR"), "u-mcu");
  EXPECT_EQ((*cfg)->GetUpgradeURL("hmi", "vur"), "u-hmi");
  EXPECT_EQ((*cfg)->GetUpgradeURL("rtu", "vur"), "");
}

TEST(ServerConfig, StringMasksEveryPassword) {
  testsupport::TempDir dir;
  const std::string path = dir / "servers.json";
  WriteFile(path, R"({"mqttServers":[{"enable":true,"name":"m","protocol":"zelvo-private","dataBackfill":true,
    "brokerAddress":"tcp://bu:broker-url-pw@h:1883","qos":1,"username":"u","password":"mqtt-pw",
    "topics":{"pub":"p","sub":"s","offline":"o"}}],
    "imagServers":[{"enable":true,"name":"i","imagBackfill":false,"putUrl":"ftp://fu:ftp-pw@h:21/${id}"}],
    "upgrServers":[{"enable":true,"hwtype":"mcu","sftype":"vur","getUrl":"ftp://fu:upgr-pw@h:21/a/MCUUpgrade.rbl"}]})");
  auto cfg = LoadServerConfig(path, "dev1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const std::string s = (*cfg)->String();
  EXPECT_EQ(s,
            R"({"mqttServers":[{"enable":true,"name":"m","protocol":"zelvo-private","dataBackfill":true,)"
            R"("brokerAddress":"tcp://bu:******@h:1883","qos":1,"username":"u","password":"******",)"
            R"("topics":{"pub":"p","sub":"s","offline":"o"}}],)"
            R"("imagServers":[{"enable":true,"name":"i","imagBackfill":false,"putUrl":"ftp://fu:******@h:21/dev1"}],)"
            R"("upgrServers":[{"enable":true,"hwtype":"mcu","sftype":"vur","getUrl":"ftp://fu:******@h:21/a/MCUUpgrade.rbl"}]})");
}

TEST(ServerConfig, DefaultPasswordsAreMaskedToo) {
  testsupport::TempDir dir;
  auto cfg = LoadServerConfig(dir / "servers.json", "dev1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const std::string s = (*cfg)->String();
  auto m = (*cfg)->GetMQTTServers().at(0);
  if (!m.Password.empty()) {
    EXPECT_EQ(s.find("\"password\":\"" + m.Password + "\""), std::string::npos);
    EXPECT_NE(s.find("\"password\":\"******\""), std::string::npos) << s;
  }
  // Every default file server URL carries an account; shown, it keeps all but the password.
  const std::regex account("(ftp://[^:@/]*:)[^@]*(@.+)");
  std::vector<std::string> urls = {(*cfg)->GetImagServers().at(0).PutURL};
  for (const auto& u : (*cfg)->GetUpgrServers()) urls.push_back(u.GetURL);
  for (const auto& url : urls) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(url, parts, account)) << url;
    EXPECT_EQ(s.find(url), std::string::npos) << url;
    EXPECT_NE(s.find("\"" + parts.str(1) + "******" + parts.str(2) + "\""), std::string::npos) << url << " in " << s;
  }
}

TEST(ServerConfig, TLSFilesAreReadWithoutCaseAndTakenFromTheConfigDirectory) {
  testsupport::AppTree tree;
  const std::string path = tree.base() + "/config/servers.json";
  WriteFile(path, R"({"mqttServers":[{"name":"t","brokerAddress":"ssl://h:8883","CAFILE":"ca.pem",)"
                  R"("certfile":"/etc/zelvo/client.pem","KeyFile":"keys/../client.key"},{"name":"plain"}]})");
  auto cfg = LoadServerConfig(path, "dev1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto mqtt = (*cfg)->GetMQTTServers();
  EXPECT_EQ(mqtt[0].CAFile, "ca.pem");
  EXPECT_EQ(mqtt[0].CertFile, "/etc/zelvo/client.pem");
  EXPECT_EQ(mqtt[0].KeyFile, "keys/../client.key");
  EXPECT_TRUE(mqtt[1].CAFile.empty() && mqtt[1].CertFile.empty() && mqtt[1].KeyFile.empty());

  const std::string s = (*cfg)->String();
  EXPECT_NE(s.find(R"("offline":""},"caFile":"ca.pem","certFile":"/etc/zelvo/client.pem","keyFile":"keys/../client.key"})"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"("name":"plain",)"), std::string::npos);
  EXPECT_EQ(s.find("caFile"), s.rfind("caFile")) << "members that are not set are left out";

  EXPECT_EQ(mqtt_reporter::ConfigFilePath(tree.dirs().config, "ca.pem"), tree.base() + "/config/ca.pem");
  EXPECT_EQ(mqtt_reporter::ConfigFilePath(tree.dirs().config, "keys/../client.key"), tree.base() + "/config/client.key");
  EXPECT_EQ(mqtt_reporter::ConfigFilePath(tree.dirs().config, "/etc/zelvo/client.pem"), "/etc/zelvo/client.pem");
  EXPECT_EQ(mqtt_reporter::ConfigFilePath(tree.dirs().config, ""), "");
}

TEST(ServerConfig, MaskURLPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://user:pw@host:21/dir", "ftp://user:******@host:21/dir"},
      {"tcp://host:1883", "tcp://host:1883"},
      {"ftp://user@host/dir", "ftp://user@host/dir"},
      {"ftp://user:@host/", "ftp://user:******@host/"},
      {"ftp://user:p/w@d@host/", "ftp://user:******@host/"},
      {"not a url: x@y", "not a url: x@y"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mqtt_reporter::MaskURLPassword(in), want) << in;
}

// A misspelt member would leave its server without the value and no trace of why.
TEST(DecodeConfigFile, NamesUnknownMembersWhereverTheyAre) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"mqttServers":[{"name":"a","brokerAdress":"tcp://h:1"}]})", {"mqttServers[0].brokerAdress"}},
      {R"({"MQTTSERVERS":[{"BrokerAddress":"x","Topics":{"PUB":"p","offlin":""}}]})", {"MQTTSERVERS[0].Topics.offlin"}},
      {R"({"mqttServers":[null,{"tls":{"ca":1},"topics":null}],"imagServers":[{"putURL":"u","imagBackfil":true}],)"
       R"("upgrServers":[{},{"hwType":"mcu","url":""}],"mqttServer":[],"extra":1})",
       {"mqttServers[1].tls", "imagServers[0].imagBackfil", "upgrServers[1].url", "mqttServer", "extra"}},
      {mqtt_reporter::DefaultConfigText(), {}},
  };
  for (const auto& [text, want] : cases) {
    std::vector<std::string> unknown;
    auto cfg = mqtt_reporter::DecodeConfigFile(text, &unknown);
    ASSERT_TRUE(cfg.ok()) << text << ": " << cfg.error().Message();
    EXPECT_EQ(unknown, want) << text;
  }
}

TEST(ServerConfig, WarnsOnceNamingTheUnknownMembersAndStillLoads) {
  testsupport::AppTree tree;
  const std::string path = tree.base() + "/config/servers.json";
  const std::string text = R"({"mqttServers":[{"name":"a","protocol":"zelvo-private","brokerAdress":"tcp://h:1",)"
                           R"("topics":{"pubb":"x"}}],"imagservers":[]})";
  WriteFile(path, text);
  auto cfg = LoadServerConfig(path, "dev1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ((*cfg)->GetMQTTServers().at(0).BrokerAddress, "");
  EXPECT_EQ(ReadFile(path), text) << "the file is the operator's: left as it is";
  EXPECT_EQ(tree.CountLog("[Reporter] 配置文件 " + path +
                          " 中有未知的成员, 已忽略: mqttServers[0].brokerAdress, mqttServers[0].topics.pubb!"),
            1u)
      << tree.Log();

  // Hundreds of foreign members give one line of bounded length.
  std::string many = R"({"mqttServers":[{"name":"a")";
  for (int i = 0; i < 300; ++i) many += ",\"k" + std::to_string(i) + "\":1";
  WriteFile(path, many + "}]}");
  ASSERT_TRUE(LoadServerConfig(path, "dev1").ok());
  EXPECT_EQ(tree.CountLog("mqttServers[0].k19, ... (300 in all)!"), 1u) << tree.Log();
  EXPECT_EQ(tree.CountLog("mqttServers[0].k20"), 0u);
}

TEST(DecodeConfigFile, ChecksShapeAndTypesOnly) {
  auto ok = mqtt_reporter::DecodeConfigFile(
      R"({"mqttservers":[{"NAME":"a","qos":255,"unknown":[1,2]}, null],"imagServers":null,"other":{}})");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ(ok->MQTTServers.size(), 2u);
  EXPECT_EQ(ok->MQTTServers[0].Name, "a");
  EXPECT_EQ(ok->MQTTServers[0].Qos, 255);
  EXPECT_EQ(ok->MQTTServers[0].EffectiveQos(), 1);
  EXPECT_EQ(ok->MQTTServers[1].Name, "");
  EXPECT_TRUE(ok->ImagServers.empty());
  EXPECT_TRUE(mqtt_reporter::DecodeConfigFile(R"({"mqttServers":[{"name":"","dataBackfill":true},)"
                                              R"({"name":"","dataBackfill":true}]})")
                  .ok())
      << "the load checks are not made here";

  const std::pair<std::string, std::string> bad[] = {
      {R"({"mqttServers": 5})", "json: cannot unmarshal number into field ConfigFile.mqttServers of type []MQTTServer"},
      {R"({"mqttServers":[{"qos":-1}]})",
       "json: cannot unmarshal number -1 into field ConfigFile.mqttServers.qos of type uint8"},
      {R"({"mqttServers":[{"qos":1.5}]})",
       "json: cannot unmarshal number 1.5 into field ConfigFile.mqttServers.qos of type uint8"},
      {R"({"mqttServers":[{"enable":"yes"}]})",
       "json: cannot unmarshal string into field ConfigFile.mqttServers.enable of type bool"},
      {R"({"mqttServers":[{"topics":{"pub":1}}]})",
       "json: cannot unmarshal number into field ConfigFile.mqttServers.topics.pub of type string"},
      {R"({"upgrServers":["x"]})", "json: cannot unmarshal string into field ConfigFile.upgrServers of type UpgrServer"},
      {R"({"mqttServers":[{"caFile":1}]})",
       "json: cannot unmarshal number into field ConfigFile.mqttServers.caFile of type string"},
      {"null", "json: cannot unmarshal null into value of type ConfigFile"},
      {"[]", "json: cannot unmarshal array into value of type ConfigFile"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& [text, want] : bad) {
    auto r = mqtt_reporter::DecodeConfigFile(text);
    EXPECT_EQ(r.error().Message(), want) << text;
  }
}

TEST(DecodeConfigFile, FleetSettings) {
  struct Good {
    std::string server;
    std::vector<std::string> addresses;
    std::optional<mqtt_reporter::Reconnect> reconnect;
  };
  using R = mqtt_reporter::Reconnect;
  const Good good[] = {
      {R"({"brokerAddress":"tcp://h:1"})", {}, std::nullopt},
      {R"({"brokerAddresses":null,"reconnect":null})", {}, std::nullopt},
      {R"({"brokerAddresses":[]})", {}, std::nullopt},
      {R"({"BROKERADDRESSES":["tcp://a:1","ssl://b:2"]})", {"tcp://a:1", "ssl://b:2"}, std::nullopt},
      {R"({"reconnect":{}})", {}, R{5, 300, true}},
      {R"({"reconnect":{"minDelay":0.2,"maxDelay":0.2,"jitter":false}})", {}, R{0.2, 0.2, false}},
      {R"({"Reconnect":{"MINDELAY":1,"maxDelay":null,"maxdelay":60}})", {}, R{1, 60, true}},
      {R"({"reconnect":{"maxDelay":86400}})", {}, R{5, 86400, true}},
  };
  for (const auto& c : good) {
    auto cfg = mqtt_reporter::DecodeConfigFile(R"({"mqttServers":[)" + c.server + "]}");
    ASSERT_TRUE(cfg.ok()) << c.server << ": " << cfg.error().Message();
    const auto& s = cfg->MQTTServers.at(0);
    EXPECT_EQ(s.BrokerAddresses, c.addresses) << c.server;
    ASSERT_EQ(s.Reconnect.has_value(), c.reconnect.has_value()) << c.server;
    if (!c.reconnect) continue;
    EXPECT_EQ(s.Reconnect->MinDelay, c.reconnect->MinDelay) << c.server;
    EXPECT_EQ(s.Reconnect->MaxDelay, c.reconnect->MaxDelay) << c.server;
    EXPECT_EQ(s.Reconnect->Jitter, c.reconnect->Jitter) << c.server;
  }

  const std::string p = "ConfigFile.mqttServers.";
  const std::pair<std::string, std::string> bad[] = {
      {R"({"brokerAddresses":"tcp://a:1"})",
       "json: cannot unmarshal string into field " + p + "brokerAddresses of type []string"},
      {R"({"brokerAddresses":["tcp://a:1",2]})",
       "json: cannot unmarshal number into field " + p + "brokerAddresses of type string"},
      {R"({"reconnect":true})", "json: cannot unmarshal bool into field " + p + "reconnect of type Reconnect"},
      {R"({"reconnect":{"minDelay":"5"}})",
       "json: cannot unmarshal string into field " + p + "reconnect.minDelay of type float64"},
      {R"({"reconnect":{"jitter":1}})", "json: cannot unmarshal number into field " + p + "reconnect.jitter of type bool"},
      {R"({"reconnect":{"minDelay":0}})",
       "json: invalid value 0 for field " + p + "reconnect.minDelay: must be above 0 and at most 86400 seconds"},
      {R"({"reconnect":{"minDelay":-1,"maxDelay":10}})",
       "json: invalid value -1 for field " + p + "reconnect.minDelay: must be above 0 and at most 86400 seconds"},
      {R"({"reconnect":{"minDelay":10,"maxDelay":5}})",
       "json: invalid value 5 for field " + p +
           "reconnect.maxDelay: must be at least minDelay (10) and at most 86400 seconds"},
      {R"({"reconnect":{"minDelay":400}})",
       "json: invalid value 300 for field " + p +
           "reconnect.maxDelay: must be at least minDelay (400) and at most 86400 seconds"},
      {R"({"reconnect":{"maxDelay":1e9}})",
       "json: invalid value 1000000000 for field " + p +
           "reconnect.maxDelay: must be at least minDelay (5) and at most 86400 seconds"},
  };
  for (const auto& [server, want] : bad) {
    auto r = mqtt_reporter::DecodeConfigFile(R"({"mqttServers":[)" + server + "]}");
    ASSERT_FALSE(r.ok()) << server;
    EXPECT_EQ(r.error().Message(), want) << server;
  }

  std::vector<std::string> unknown;
  ASSERT_TRUE(mqtt_reporter::DecodeConfigFile(R"({"mqttServers":[{"reconnect":{"jiter":true}}]})", &unknown).ok());
  EXPECT_EQ(unknown, std::vector<std::string>{"mqttServers[0].reconnect.jiter"});
}

TEST(ServerConfig, StringShowsFleetSettingsOnlyWhereSetWithPasswordsMasked) {
  testsupport::AppTree tree;
  const std::string path = tree.base() + "/config/servers.json";
  WriteFile(path, R"({"mqttServers":[{"name":"m","brokerAddress":"tcp://h:1",)"
                  R"("brokerAddresses":["tcp://u:pw-one@a:1","tcp://b:2"],"reconnect":{"minDelay":0.5}},)"
                  R"({"name":"n","brokerAddress":"tcp://h:1"}]})");
  auto cfg = LoadServerConfig(path, "dev1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const std::string s = (*cfg)->String();
  EXPECT_NE(s.find(R"("topics":{"pub":"","sub":"","offline":""},"brokerAddresses":["tcp://u:******@a:1","tcp://b:2"],)"
                   R"("reconnect":{"minDelay":0.5,"maxDelay":300.0,"jitter":true}},{"enable":false,"name":"n")"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("pw-one"), std::string::npos);
  EXPECT_EQ(s.find("brokerAddresses", s.find(R"("name":"n")")), std::string::npos) << s;
  EXPECT_EQ(tree.CountLog("未知的成员"), 0u) << tree.Log();
}

// Pacing a server's replay is optional; what is given is checked like any other member.
TEST(DecodeConfigFile, ReplayPacingIsOptionalAndChecked) {
  struct Good {
    std::string server;
    std::optional<std::pair<double, double>> want;  // startDelayMax, rate
  };
  for (const Good& c : std::vector<Good>{
           {R"({"name":"a"})", std::nullopt},
           {R"({"name":"a","replay":null})", std::nullopt},
           {R"({"name":"a","replay":{}})", std::pair(0.0, 0.0)},
           {R"({"name":"a","Replay":{"STARTDELAYMAX":60,"rate":20}})", std::pair(60.0, 20.0)},
           {R"({"name":"a","replay":{"startDelayMax":0,"rate":0.5}})", std::pair(0.0, 0.5)},
       }) {
    const std::string text = R"({"mqttServers":[)" + c.server + "]}";
    std::vector<std::string> unknown;
    auto cfg = mqtt_reporter::DecodeConfigFile(text, &unknown);
    ASSERT_TRUE(cfg.ok()) << text << ": " << cfg.error().Message();
    EXPECT_TRUE(unknown.empty()) << text;
    const auto& replay = cfg->MQTTServers.at(0).Replay;
    ASSERT_EQ(replay.has_value(), c.want.has_value()) << text;
    if (replay) {
      EXPECT_EQ(replay->StartDelayMax, c.want->first) << text;
      EXPECT_EQ(replay->Rate, c.want->second) << text;
    }
  }

  const std::pair<std::string, std::string> bad[] = {
      {R"({"replay":{"rate":0}})", "json: cannot unmarshal number 0 into field ConfigFile.mqttServers.replay.rate: must be above 0"},
      {R"({"replay":{"rate":-2}})", "json: cannot unmarshal number -2 into field ConfigFile.mqttServers.replay.rate: must be above 0"},
      {R"({"replay":{"startDelayMax":-0.1}})",
       "json: cannot unmarshal number -0.1 into field ConfigFile.mqttServers.replay.startDelayMax: must be at least 0"},
      {R"({"replay":{"rate":"20"}})",
       "json: cannot unmarshal string into field ConfigFile.mqttServers.replay.rate of type float64"},
      {R"({"replay":20})", "json: cannot unmarshal number into field ConfigFile.mqttServers.replay of type ReplayPacing"},
  };
  for (const auto& [server, want] : bad) {
    auto r = mqtt_reporter::DecodeConfigFile(R"({"mqttServers":[)" + server + "]}");
    ASSERT_FALSE(r.ok()) << server;
    EXPECT_EQ(r.error().Message(), want) << server;
  }

  std::vector<std::string> unknown;
  ASSERT_TRUE(mqtt_reporter::DecodeConfigFile(R"({"mqttServers":[{"replay":{"rate":1,"burst":5}}]})", &unknown).ok());
  EXPECT_EQ(unknown, std::vector<std::string>{"mqttServers[0].replay.burst"});
}

TEST(ServerConfig, StringShowsReplayPacingOnlyWhereSet) {
  testsupport::AppTree tree;
  const std::string path = tree.base() + "/config/servers.json";
  WriteFile(path, R"({"mqttServers":[{"name":"p","replay":{"startDelayMax":60,"rate":2.5}},{"name":"q"}]})");
  auto cfg = LoadServerConfig(path, "dev1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const std::string s = (*cfg)->String();
  EXPECT_NE(s.find(R"("replay":{"startDelayMax":60.0,"rate":2.5}})"), std::string::npos) << s;
  EXPECT_EQ(s.find("replay"), s.rfind("replay")) << s;
}

}  // namespace
