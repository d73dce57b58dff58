// The NetBox client and job: first URL and query, token header, labels,
// model selection and order, and whole runs against the fake NetBox
// (page walk, failed statuses keeping the files, fatal failures, TLS).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <regex>

#include "netbox_exporter/netbox_exporter.h"
#include "netbox_exporter/netbox_exporter_internal.h"
#include "platform/log/log.h"
#include "telemetry/telemetry.h"
#include "tests/support/fakes.h"
#include "tests/support/support.h"
#include "tests/support/run_source.h"

namespace sdsync::netbox {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using sdsync::testing::FreePort;
using sdsync::testing::LogCapture;
using sdsync::testing::ReadFile;
using sdsync::testing::SourceDir;
using sdsync::testing::TempDir;
using sdsync::testing::WriteFile;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef01234567";

TEST(NetboxUrl, FirstPageUrl) {
  setenv("NB_TEST_FQDN", "nb.example:8000", 1);
  setenv("NB_TEST_REGION", "eu-1", 1);
  struct Case {
    const char* fqdn;
    bool ssl, active;
    const char* region;
    const char* kind;
    const char* want;
    int64_t page_size = 0;
    bool fields = false;
  } cases[] = {
      {"nb.example", false, false, "", "hardware", "http://nb.example/api/dcim/devices?region="},
      {"nb.example", false, true, "", "hardware", "http://nb.example/api/dcim/devices?region=&status=active"},
      {"nb.example", true, true, "eu west/1", "vm",
       "https://nb.example/api/virtualization/virtual-machines?region=eu+west%2F1&status=active"},
      {"nb.example:8443", true, false, "", "vm", "https://nb.example:8443/api/virtualization/virtual-machines?region="},
      {"nb.example:8443/netbox/?limit=5#top", false, false, "x", "hardware",
       "http://nb.example:8443/api/dcim/devices?region=x"},
      {"u:p@nb.example", false, false, "", "hardware", "http://u:p@nb.example/api/dcim/devices?region="},
      {"[2001:db8::1]:81", false, false, "", "hardware", "http://[2001:db8::1]:81/api/dcim/devices?region="},
      {"nb.example", false, false, "a~b-c_d.e*&=+\xC3\xA9", "hardware",
       "http://nb.example/api/dcim/devices?region=a~b-c_d.e%2A%26%3D%2B%C3%A9"},
      {"$NB_TEST_FQDN", false, false, "$NB_TEST_REGION", "hardware",
       "http://nb.example:8000/api/dcim/devices?region=eu-1"},
      {"nb.example", false, true, "eu west/1", "hardware",
       "http://nb.example/api/dcim/devices?limit=1000&region=eu+west%2F1&status=active", 1000},
      {"nb.example", false, false, "", "vm", "http://nb.example/api/virtualization/virtual-machines?limit=7&region=", 7},
      {"nb.example", false, true, "", "hardware",
       "http://nb.example/api/dcim/devices?exclude=config_context&"
       "fields=name%2Csite%2Cdevice_type%2Cprimary_ip%2Ccustom_fields&region=&status=active",
       0, true},
      {"nb.example", true, false, "r", "vm",
       "https://nb.example/api/virtualization/virtual-machines?exclude=config_context&"
       "fields=name%2Csite%2Cplatform%2Cprimary_ip%2Ccustom_fields&limit=50&region=r",
       50, true},
      {"nb example", false, false, "", "hardware", ""},
      {"nb.example:port", false, false, "", "hardware", ""},
  };
  for (const Case& c : cases) {
    Config config;
    config.Netbox.Fqdn = c.fqdn;
    config.Netbox.Ssl = c.ssl;
    config.Netbox.Active = c.active;
    config.Netbox.Region = c.region;
    config.Netbox.PageSize = c.page_size;
    config.Netbox.Fields = c.fields;
    EXPECT_EQ(FirstPageUrl(c.kind, config), c.want) << c.fqdn << " " << c.region;
  }
  EXPECT_EQ(EncodeQuery({{"status", "active"}, {"b", "2"}, {"a", "1 2"}}), "a=1+2&b=2&status=active");
}

TEST(NetboxAuth, TokenOrBearer) {
  struct Case {
    const char* token;
    const char* want;
  } cases[] = {{kToken, "Token 0123456789abcdef0123456789abcdef01234567"},
               {"", "Token "},
               {"nbt_abc123.s3cr3t", "Bearer nbt_abc123.s3cr3t"},
               {"NBT_abc.def", "Token NBT_abc.def"},
               {"nbt", "Token nbt"}};
  for (const Case& c : cases) EXPECT_EQ(AuthorizationText(c.token), c.want) << c.token;
}

TEST(NetboxLabels, AddressBeforeSolidusAndNotificationType) {
  struct Case {
    const char* ip;
    bool alerts;
    const char* want_ip;
    const char* want_type;
  } cases[] = {{"192.0.2.10/24", true, "192.0.2.10", "prod"},
               {"2001:db8::1/64", false, "2001:db8::1", "stage"},
               {"198.51.100.5", false, "198.51.100.5", "stage"},
               {"", true, "", "prod"},
               {"a/b/c", false, "a", "stage"}};
  for (const Case& c : cases) {
    const Labels l = CreateLabelsListFromNetbox("n", "z", "m", c.ip, c.alerts);
    EXPECT_EQ(l.IP, c.want_ip) << c.ip;
    EXPECT_EQ(l.NotificationType, c.want_type) << c.ip;
    EXPECT_EQ(l.Name, "n");
    EXPECT_EQ(l.Zone, "z");
  }
  Device d;
  d.Type.Model = "dev-model";
  d.Platform.Name = "vm-platform";
  EXPECT_EQ(GetModelKey("hardware", d), "dev-model");
  EXPECT_EQ(GetModelKey("vm", d), "vm-platform");
}

// --- against the fake NetBox ----------------------------------------------

// The recorded devices and machines of tests/data/netbox, two to a page.
std::vector<std::string> Recorded(const std::vector<std::string>& extra) {
  const std::string data = SourceDir() + "/tests/data/netbox/";
  std::vector<std::string> args{"--devices", data + "devices.json", "--vms", data + "vms.json", "--page-size", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

struct Fake : testing::NetboxFake {
  explicit Fake(const std::vector<std::string>& extra = {}) : NetboxFake(kToken, Recorded(extra)) {}
};

Endpoint PlainEndpoint() { return Endpoint{}; }

TargetFile File(const TempDir& dir, const std::string& name) {
  return TargetFile{name, dir.path(), {PlainEndpoint()}};
}

Config NetboxConfig(const std::string& fqdn) {
  Config c;
  c.Netbox.Fqdn = fqdn;
  c.Netbox.Token = kToken;
  return c;
}

// The "name" labels of a target file, in file order.
std::vector<std::string> NamesIn(const std::string& content) {
  std::vector<std::string> names;
  const std::regex re("\"name\": \"([^\"]*)\"");
  for (auto it = std::sregex_iterator(content.begin(), content.end(), re); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

TEST(NetboxJob, WholeRunWritesEachKeyInModelOrder) {
  Fake fake({"--next-host", "api.localhost:{port}"});
  TempDir out;
  Config config = NetboxConfig(fake.HostPort("localhost"));
  config.Netbox.Active = true;
  config.Netbox.Key = {
      NetboxKey{{"Linux", "EX9214", "Linux"}, {File(out, "a.json"), File(out, "b.json")}},
      NetboxKey{{"ex9214x"}, {File(out, "none.json")}},
      NetboxKey{{""}, {File(out, "empty-model.json")}},
  };
  LogCapture logs;
  NetboxTargets(config);

  // Devices come in three pages, the last two named by next links on a
  // subdomain of the configured host; every request carries the token.
  const auto reqs = fake.RequestLines();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_THAT(reqs[0], HasSubstr("\"path\": \"/api/dcim/devices\", \"query\": \"region=&status=active\""));
  EXPECT_THAT(reqs[1], HasSubstr("\"host\": \"api.localhost:"));
  EXPECT_THAT(reqs[3], HasSubstr("\"path\": \"/api/virtualization/virtual-machines\", \"query\": "
                                 "\"region=&status=active\""));
  for (const std::string& r : reqs) EXPECT_THAT(r, HasSubstr(std::string("[\"Authorization\", \"Token ") + kToken));

  const std::vector<std::string> key1{"both", "vm1", "sw1", "both", "vm1"};
  EXPECT_EQ(NamesIn(ReadFile(out.File("a.json"))), key1);
  EXPECT_EQ(ReadFile(out.File("a.json")), ReadFile(out.File("b.json")));
  const std::string a = ReadFile(out.File("a.json"));
  EXPECT_THAT(a, HasSubstr("\"notificationtype\": \"prod\",\n      \"target_ip\": \"198.51.100.5\",\n      "
                           "\"zone\": \"DC3\""));
  EXPECT_THAT(a, HasSubstr("\"target_ip\": \"192.0.2.10\""));
  EXPECT_EQ(ReadFile(out.File("none.json")), "null");
  // An empty model matches entries without one; the one without an address yields no group.
  EXPECT_EQ(NamesIn(ReadFile(out.File("empty-model.json"))), std::vector<std::string>{"vm2"});

  const auto msgs = logs.Messages();
  EXPECT_THAT(msgs, ::testing::Contains("Targets created: " + out.File("a.json")));
  EXPECT_THAT(msgs, ::testing::Contains("Targets created: " + out.File("none.json")));
  EXPECT_THAT(msgs, ::testing::Contains("Invalid IP Address: "));
  EXPECT_THAT(logs.Text(), Not(HasSubstr(kToken)));
}

// Keys are written on several threads; what they log and the order of
// their outcomes stay those of one key after another.
TEST(NetboxJob, KeysOnThreadsLogInKeyOrder) {
  Fake fake;
  TempDir out;
  Config config = NetboxConfig(fake.HostPort());
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"Linux", "k0.json"}, {"", "k1.json"}, {"EX9214", "k2.json"}, {"", "k3.json"},
      {"Linux", "k4.json"}, {"nothing", "k5.json"}, {"", "k6.json"}};
  std::vector<std::string> want;
  for (const auto& [model, name] : keys) {
    config.Netbox.Key.push_back(NetboxKey{{model}, {File(out, name)}});
    if (model.empty()) want.push_back("Invalid IP Address: ");  // the machine without an address
    want.push_back("Targets created: " + out.File(name));
  }
  LogCapture logs;
  const RunOutcome outcome = NetboxTargets(config);
  EXPECT_EQ(logs.Messages(), want);
  ASSERT_EQ(outcome.files.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(outcome.files[i].path, out.File(keys[i].second));
  EXPECT_EQ(NamesIn(ReadFile(out.File("k4.json"))), NamesIn(ReadFile(out.File("k0.json"))));
}

// A file named by two keys ends with the later key's content, as when keys
// are written in turn, however the names are spelt.
TEST(NetboxJob, FileOfTwoKeysKeepsTheLastKeys) {
  Fake fake;
  TempDir out;
  Config config = NetboxConfig(fake.HostPort());
  // The first key has by far the most to encode, so it would finish last.
  NetboxKey big{{}, {File(out, "same.json")}};
  for (int i = 0; i < 500; ++i) big.Models.insert(big.Models.end(), {"Linux", "EX9214"});
  config.Netbox.Key = {big,
                       NetboxKey{{"EX9214"}, {TargetFile{"same.json", out.path() + "/.", {PlainEndpoint()}}}},
                       NetboxKey{{"Linux"}, {File(out, "other.json")}}};
  LogCapture logs;
  NetboxTargets(config);
  EXPECT_EQ(NamesIn(ReadFile(out.File("same.json"))), std::vector<std::string>{"sw1"});
}

TEST(NetboxJob, EmptyKeyListStillFetchesBothKinds) {
  Fake fake;
  LogCapture logs;
  NetboxTargets(NetboxConfig(fake.HostPort()));
  EXPECT_EQ(fake.RequestLines().size(), 4u);
  EXPECT_TRUE(logs.Messages().empty());
}

// A non-200 page: the status text is logged, the walk stops there, and no
// target file of the run is written.
TEST(NetboxJob, FailedStatusKeepsTheFiles) {
  struct Case {
    const char* fail;
    const char* status;
    size_t devices;   // entities the device walk returns
    size_t requests;  // the walk alone, then the whole run
    long status_entries;
  } cases[] = {{"devices:1:403", "403 Forbidden", 0, 1 + 2, 1},
               {"devices:3:503", "503 Service Unavailable", 4, 3 + 4, 1},
               {"vms:1:502", "502 Bad Gateway", 5, 3 + 4, 1},
               {"devices:2:201", "201 Created", 2, 2 + 3, 1}};
  for (const Case& c : cases) {
    Fake fake({"--fail", c.fail});
    TempDir out;
    WriteFile(out.File("a.json"), "previous");
    Config config = NetboxConfig(fake.HostPort());
    config.Netbox.Key = {NetboxKey{{"EX9214"}, {File(out, "a.json"), File(out, "b.json")}}};
    LogCapture logs;
    const Result<Entities> devices = GetNetboxEntities("hardware", config);
    EXPECT_EQ(devices.value.size(), c.devices) << c.fail;
    EXPECT_FALSE(EndsTheRun(devices.error)) << c.fail;
    const bool devices_failed = std::string(c.fail).starts_with("devices");
    EXPECT_EQ(devices.error.message(), devices_failed ? c.status : "") << c.fail;
    EXPECT_EQ(devices.error.http_status(), devices_failed ? std::atol(c.status) : 0) << c.fail;
    NetboxTargets(config);
    EXPECT_EQ(fake.RequestLines().size(), c.requests) << c.fail;
    const auto msgs = logs.Messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), std::string(c.status)), c.status_entries) << c.fail;
    EXPECT_THAT(msgs, ::testing::Contains("Targets kept: " + out.File("a.json"))) << c.fail;
    EXPECT_THAT(msgs, ::testing::Contains("Targets kept: " + out.File("b.json"))) << c.fail;
    EXPECT_EQ(ReadFile(out.File("a.json")), "previous") << c.fail;
    struct stat st;
    EXPECT_NE(stat(out.File("b.json").c_str(), &st), 0) << c.fail;
    EXPECT_THAT(logs.Text(), Not(HasSubstr(kToken)));
  }
}

using testing::Sample;

// What a run tells the metrics: its outcome, the entities and statuses it
// saw, and per file the groups written, or nothing for kept files.
TEST(NetboxJob, RunsReportOutcomeEntitiesStatusesAndGroups) {
  struct Case {
    const char* name;
    std::vector<std::string> fake_args;
    const char* outcome;
    double entities;
    std::vector<std::pair<const char*, double>> statuses;
    double groups;  // per file; NaN: not written
    double invalid;
  } cases[] = {
      {"complete", {}, "written", 7, {{"200", 4}}, 2, 2},
      {"virtual machines refused", {"--fail", "vms:1:502"}, "kept", 5, {{"200", 3}, {"502", 1}}, std::nan(""), 0},
  };
  for (const Case& c : cases) {
    telemetry::Enable({{telemetry::Source::kNetbox, 60}});
    Fake fake(c.fake_args);
    TempDir out;
    Config config = NetboxConfig(fake.HostPort());
    // sw1 by model; nomodel (no address) and vm2 by the empty model.
    config.Netbox.Key = {NetboxKey{{"EX9214", ""}, {File(out, "a.json"), File(out, "b.json")}}};
    LogCapture logs;
    testing::RunNetbox(config);
    const std::string text = telemetry::Expose();
    for (const char* outcome : {"written", "kept", "failed"}) {
      EXPECT_EQ(Sample(text, std::string("sdsync_runs_total{source=\"netbox\",outcome=\"") + outcome + "\"}"),
                std::string(outcome) == c.outcome ? 1 : 0)
          << c.name << " " << outcome << "\n" << text;
    }
    EXPECT_EQ(Sample(text, "sdsync_records_read_total{source=\"netbox\"}"), c.entities) << c.name;
    EXPECT_GT(Sample(text, "sdsync_received_bytes_total{source=\"netbox\"}"), 1000) << c.name;
    for (const auto& [code, n] : c.statuses) {
      EXPECT_EQ(Sample(text, std::string("sdsync_http_responses_total{source=\"netbox\",code=\"") + code + "\"}"), n)
          << c.name << " " << code;
    }
    EXPECT_EQ(Sample(text, "sdsync_invalid_addresses_total{source=\"netbox\"}"), c.invalid) << c.name;
    for (const char* name : {"a.json", "b.json"}) {
      const double groups = Sample(text, "sdsync_target_file_groups{path=\"" + out.File(name) + "\"}");
      if (std::isnan(c.groups)) {
        EXPECT_TRUE(std::isnan(groups)) << c.name << " " << name << " reported although kept";
      } else {
        EXPECT_EQ(groups, c.groups) << c.name << " " << name;
      }
    }
    EXPECT_EQ(telemetry::NotReadyReason().empty(), std::string(c.outcome) == "written") << c.name;
  }
}

TEST(NetboxJob, PaginatedResultsHandPagesOverInOrder) {
  Fake fake({"--fail", "devices:3:503"});
  const std::string url = FirstPageUrl("hardware", NetboxConfig(fake.HostPort()));
  LogCapture logs;
  http::Client transport;
  PagePool pool;
  std::vector<std::string> names;
  std::vector<size_t> page_sizes;
  const Error end =
      GetPaginatedResults(url, AuthorizationText(kToken), {&transport}, pool, [&](GetDevices& page) {
        page_sizes.push_back(page.Results.size());
        for (const Device& d : page.Results) names.push_back(d.Name);
      });
  EXPECT_EQ(end.message(), "503 Service Unavailable");
  EXPECT_TRUE(end.Is(ErrorKind::kHttpStatus));
  EXPECT_EQ(end.http_status(), 503);
  EXPECT_EQ(page_sizes, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(names, (std::vector<std::string>{"sw1", "sw2", "rt1", "nomodel"}));
  // The walk reports; the job logs.
  EXPECT_TRUE(logs.Messages().empty());
}

// The query of each request the fake saw, in order.
std::vector<std::string> Queries(const testing::NetboxFake& fake) {
  std::vector<std::string> queries;
  const std::regex re("\"query\": \"([^\"]*)\"");
  for (const std::string& line : fake.RequestLines()) {
    std::smatch m;
    if (std::regex_search(line, m, re)) queries.push_back(m[1]);
  }
  return queries;
}

// The two opt-in settings go on each kind's first request only; the server
// carries them into its "next" links, which are requested exactly as sent.
// Both settings off gives the plain first request.
TEST(NetboxJob, PageSizeAndFieldsOnFirstRequests) {
  struct Case {
    const char* name;
    int64_t page_size;
    bool fields;
    std::vector<std::string> queries;  // in request order
  } cases[] = {
      {"both off", 0, false,
       {"region=", "region=&limit=2&offset=2", "region=&limit=2&offset=4", "region="}},
      // The server caps the limit at its maximum and links with its own.
      {"page size over the maximum", 7, false, {"limit=7&region=", "region=&limit=3&offset=3", "limit=7&region="}},
      {"fields", 0, true,
       {"exclude=config_context&fields=name%2Csite%2Cdevice_type%2Cprimary_ip%2Ccustom_fields&region=",
        "exclude=config_context&fields=name%2Csite%2Cdevice_type%2Cprimary_ip%2Ccustom_fields&region=&limit=2&offset=2",
        "exclude=config_context&fields=name%2Csite%2Cdevice_type%2Cprimary_ip%2Ccustom_fields&region=&limit=2&offset=4",
        "exclude=config_context&fields=name%2Csite%2Cplatform%2Cprimary_ip%2Ccustom_fields&region="}},
  };
  for (const Case& c : cases) {
    Fake fake({"--max-page-size", "3"});
    Config config = NetboxConfig(fake.HostPort());
    config.Netbox.PageSize = c.page_size;
    config.Netbox.Fields = c.fields;
    const std::vector<Result<Entities>> data = GetNetboxData(config);
    ASSERT_EQ(data.size(), 2u) << c.name;
    EXPECT_EQ(data[0].value.size(), 5u) << c.name;
    EXPECT_EQ(data[1].value.size(), 2u) << c.name;
    EXPECT_EQ(Queries(fake), c.queries) << c.name;
  }
}

// The next link is read off the start of a body so that the next request
// can leave before the body is decoded; anything but NetBox's own form is
// left to the decoder.
TEST(NetboxWalk, NextLinkAhead) {
  const struct {
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"count":12,"next":"http://h/x?limit=2&offset=2","previous":null,"results":[]})",
       "http://h/x?limit=2&offset=2"},
      {" {\n \"count\" : -1 , \"NEXT\":\"u\"}", "u"},
      {R"({"count":2,"next":null,"results":[{"name":"a"}]})", ""},
      {R"({"count":null,"next":"","results":[]})", ""},
      {R"({"results":[],"next":"u"})", std::nullopt},
      {R"({"count":2,"next":"http:\/\/h\/x"})", std::nullopt},
      {R"({"count":2,"next":5})", std::nullopt},
      {R"({"count":2,"next":"u)", std::nullopt},
      {R"({"count":2})", std::nullopt},
      {R"({"next_page":"u","count":1.5,"next":"v"})", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> got = NextLinkAhead(c.body);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.body;
    }
  }
}

// With netbox.parallel both lists are walked at once, and the run comes out
// as when they are walked in turn: the devices' failure that ends the run
// leaves the machines out, any other keeps both in order.
TEST(NetboxWalk, BothListsAtOnceEndAsInTurn) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--garbage", "devices:2"},
      {"--fail", "devices:2:503", "--garbage", "vms:1"},
      {"--fail", "vms:1:403"},
      {"--truncate", "vms:1"},
  };
  for (const auto& args : cases) {
    const std::string name = args.empty() ? "no failure" : args[1];
    std::vector<std::string> outcomes[2];
    for (const int64_t parallel : {1, 2}) {
      Fake fake(args);
      Config config = NetboxConfig(fake.HostPort());
      config.Netbox.Parallel = parallel;
      for (const Result<Entities>& kind : GetNetboxData(config)) {
        outcomes[parallel - 1].push_back(std::to_string(kind.value.size()) + " " +
                                         std::regex_replace(kind.error.message(), std::regex(":[0-9]+/"), ":port/"));
      }
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << name;
  }
}

// The query of each logged request from line first on, sorted.
std::vector<std::string> QueriesFrom(const testing::NetboxFake& fake, size_t first) {
  const std::vector<std::string> lines = fake.RequestLines();
  std::vector<std::string> queries;
  const std::regex re("\"path\": \"([^\"]*)\", \"query\": \"([^\"]*)\"");
  for (size_t i = first; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_search(lines[i], m, re)) queries.push_back(std::string(m[1]) + "?" + std::string(m[2]));
  }
  std::sort(queries.begin(), queries.end());
  return queries;
}

// One page at a time, several at a time and cursor pages write the same
// files from a list that does not change, whether or not the page size
// divides its length; pages in parallel ask for exactly the plain walk's
// pages.
TEST(NetboxWalk, SameFilesWhateverTheWalk) {
  const struct {
    int devices, vms, page;
  } lists[] = {{9, 3, 3}, {10, 4, 3}, {7, 0, 2}, {5, 6, 1}, {26, 8, 4}};
  const struct {
    const char* name;
    int64_t parallel;
    bool cursor;
    bool one_at_a_time;  // a -debug entry says the pages came one at a time
  } walks[] = {{"parallel 2", 2, false, false},
               {"parallel 4", 4, false, false},
               {"cursor", 1, true, false},
               {"cursor and parallel", 3, true, true}};
  SetDebugLogging(true);
  for (const auto& l : lists) {
    const std::string name = std::to_string(l.devices) + "+" + std::to_string(l.vms) + "/" + std::to_string(l.page);
    testing::NetboxFake fake(kToken, {"--generate-devices", std::to_string(l.devices), "--generate-vms",
                                      std::to_string(l.vms), "--max-page-size", std::to_string(l.page)});
    TempDir out;
    auto run = [&](const char* file, int64_t parallel, bool cursor) {
      Config config = NetboxConfig(fake.HostPort());
      config.Netbox.PageSize = 1000;  // capped at the fake's maximum
      config.Netbox.Fields = true;
      config.Netbox.Parallel = parallel;
      config.Netbox.Cursor = cursor;
      NetboxKey key{{}, {File(out, file)}};
      for (int m = 0; m < 20; ++m) key.Models.push_back((m < 10 ? "model-0" : "model-") + std::to_string(m));
      config.Netbox.Key = {key};
      const size_t before = fake.RequestLines().size();
      EXPECT_EQ(NetboxTargets(config).kind, RunOutcome::Kind::kWritten) << name << " " << file;
      return QueriesFrom(fake, before);
    };
    const std::vector<std::string> plain_requests = run("plain.json", 1, false);
    const std::string plain = ReadFile(out.File("plain.json"));
    // A group for every entry: the plain walk itself is whole.
    EXPECT_EQ(NamesIn(plain).size(), static_cast<size_t>(l.devices + l.vms)) << name;
    for (const auto& w : walks) {
      LogCapture logs;
      const std::vector<std::string> requests = run("walk.json", w.parallel, w.cursor);
      EXPECT_EQ(ReadFile(out.File("walk.json")), plain) << name << " " << w.name;
      if (!w.cursor) {
        EXPECT_EQ(requests, plain_requests) << name << " " << w.name;
      }
      // Cursor pages have no count.
      EXPECT_THAT(logs.Messages(), ::testing::Contains("NetBox page: hardware 1 entries " +
                                                       std::to_string(std::min(l.devices, l.page)) + " of " +
                                                       (w.cursor ? "?" : std::to_string(l.devices))))
          << name << " " << w.name;
      bool said = false;
      for (const std::string& m : logs.Messages()) said = said || m.starts_with("NetBox pages one at a time: ");
      // A list of one page has no next link to judge.
      EXPECT_EQ(said, w.one_at_a_time && l.devices > l.page) << name << " " << w.name;
    }
  }
  SetDebugLogging(false);
}

// A page whose next link is not the one derived (here: a proxy added a
// parameter) has the rest of the list walked one page at a time from its
// link, with a -debug entry; the files come out as the plain walk's.
TEST(NetboxWalk, ParallelFallsBackWhenALinkDiffers) {
  testing::NetboxFake fake(kToken, {"--generate-devices", "11", "--generate-vms", "2", "--max-page-size", "2",
                                    "--rewrite-next", "devices:2"});
  TempDir out;
  auto run = [&](const char* file, int64_t parallel) {
    Config config = NetboxConfig(fake.HostPort());
    config.Netbox.PageSize = 2;
    config.Netbox.Parallel = parallel;
    NetboxKey key{{}, {File(out, file)}};
    for (int m = 0; m < 20; ++m) key.Models.push_back((m < 10 ? "model-0" : "model-") + std::to_string(m));
    config.Netbox.Key = {key};
    NetboxTargets(config);
  };
  run("plain.json", 1);
  SetDebugLogging(true);
  LogCapture logs;
  const size_t before = fake.RequestLines().size();
  run("parallel.json", 3);
  SetDebugLogging(false);
  EXPECT_EQ(ReadFile(out.File("parallel.json")), ReadFile(out.File("plain.json")));
  EXPECT_EQ(NamesIn(ReadFile(out.File("plain.json"))).size(), 13u);
  EXPECT_THAT(logs.Messages(),
              ::testing::Contains(AllOf(HasSubstr("NetBox pages one at a time: the next link of http://127.0.0.1:"),
                                        HasSubstr("offset=2 is not http://"), HasSubstr("offset=4"))));
  // From the rewritten link on, each page is asked for as its predecessor names it.
  const std::vector<std::string> requests = QueriesFrom(fake, before);
  EXPECT_THAT(requests, ::testing::Contains("/api/dcim/devices?region=&limit=2&offset=4&via=proxy"));
  EXPECT_THAT(requests, ::testing::Contains("/api/dcim/devices?region=&via=proxy&limit=2&offset=10"));
}

TEST(NetboxJob, NullBodyAddsNothing) {
  Fake fake({"--null", "devices:1"});
  LogCapture logs;
  const Result<Entities> r = GetNetboxEntities("hardware", NetboxConfig(fake.HostPort()));
  EXPECT_TRUE(r.value.empty());
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(fake.RequestLines().size(), 1u);
  EXPECT_TRUE(logs.Messages().empty());
}

TEST(NetboxJob, BearerForV2Tokens) {
  Fake fake({"--token", "Bearer nbt_key.secret"});
  Config config = NetboxConfig(fake.HostPort());
  config.Netbox.Token = "nbt_key.secret";
  EXPECT_EQ(GetNetboxEntities("vm", config).value.size(), 2u);
}

TEST(NetboxJob, SelfSignedCertificateWhenAccepted) {
  Fake fake({"--tls"});
  Config config = NetboxConfig(fake.HostPort());
  config.Netbox.Ssl = true;
  config.Netbox.AcceptSelfSigned = true;
  EXPECT_EQ(GetNetboxEntities("hardware", config).value.size(), 5u);
  config.Netbox.AcceptSelfSigned = false;
  const Result<Entities> refused = GetNetboxEntities("hardware", config);
  EXPECT_TRUE(refused.value.empty());
  EXPECT_TRUE(refused.error.Is(ErrorKind::kNoResponse));
  EXPECT_THAT(refused.error.message(), AllOf(HasSubstr("GET https://127.0.0.1:"), Not(HasSubstr(kToken))));
  EXPECT_EXIT(testing::RunNetbox(config), ::testing::ExitedWithCode(1),
              AllOf(HasSubstr("\"level\":\"fatal\""), HasSubstr("GET https://127.0.0.1:"), Not(HasSubstr(kToken))));
}

// The kind of a list's error is what the job decides on: a status other
// than 200 and a refused next link keep the files, the rest ends the run.
TEST(NetboxJob, ErrorKindsSayWhetherTheRunEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* token;
    ErrorKind kind;
    bool ends_run;
    size_t entities;
  } cases[] = {
      {"status", {"--fail", "devices:2:503"}, kToken, ErrorKind::kHttpStatus, false, 2},
      {"next link to another host", {"--next-host", "127.0.0.2:{port}"}, kToken, ErrorKind::kRefused, false, 2},
      {"html page", {"--garbage", "devices:2"}, kToken, ErrorKind::kDecode, true, 2},
      // Pages 2 and 3 are in flight together with netbox.parallel: the first decides.
      {"html page, then a status", {"--garbage", "devices:2", "--fail", "devices:3:503"}, kToken, ErrorKind::kDecode,
       true, 2},
      {"a status, then an html page", {"--fail", "devices:2:503", "--garbage", "devices:3"}, kToken,
       ErrorKind::kHttpStatus, false, 2},
      {"body cut short", {"--truncate", "devices:1"}, kToken, ErrorKind::kDecode, true, 0},
      {"token with a line break", {}, "abc\ndef", ErrorKind::kNoResponse, true, 0},
      {"eleven redirects", {"--redirect", "relative", "--redirect-count", "11"}, kToken, ErrorKind::kNoResponse, true,
       0},
  };
  // Pages several at a time end every way as one at a time does.
  for (const int64_t parallel : {1, 3}) {
    for (const Case& c : cases) {
      Fake fake(c.args);
      Config config = NetboxConfig(fake.HostPort());
      config.Netbox.Token = c.token;
      config.Netbox.Parallel = parallel;
      const Result<Entities> r = GetNetboxEntities("hardware", config);
      ASSERT_FALSE(r.ok()) << c.name << " " << parallel;
      EXPECT_TRUE(r.error.Is(c.kind)) << c.name << " " << parallel << ": " << r.error.message();
      EXPECT_EQ(EndsTheRun(r.error), c.ends_run) << c.name << " " << parallel;
      EXPECT_EQ(r.value.size(), c.entities) << c.name << " " << parallel;
    }
  }
  const Result<Entities> bad_url = GetNetboxEntities("hardware", NetboxConfig("nb example"));
  EXPECT_TRUE(bad_url.error.Is(ErrorKind::kConfig)) << bad_url.error.message();
  EXPECT_TRUE(EndsTheRun(bad_url.error));
  EXPECT_FALSE(EndsTheRun(Ok()));
}

// --- netbox.filters, netbox.labels, netbox.address on NetBox 4 pages ---

// The NetBox 4 shaped devices and machines of tests/data/netbox/v4.
struct V4Fake : testing::NetboxFake {
  explicit V4Fake(const std::string& page_size = "50")
      : NetboxFake(kToken, {"--devices", SourceDir() + "/tests/data/netbox/v4/devices.json", "--vms",
                            SourceDir() + "/tests/data/netbox/v4/vms.json", "--page-size", page_size}) {}
};

// Filters go on each kind's first request, sorted by name with the
// service's own, a list as the parameter repeated, percent-encoded; the
// server carries them into its next links.
TEST(NetboxJob, FiltersOnFirstRequests) {
  struct Case {
    const char* name;
    std::vector<NetboxFilter> filters;
    bool active;
    std::vector<std::string> queries;  // in request order
    std::vector<std::string> devices, vms;
  } cases[] = {
      {"tag and sites",
       {{"tag", {"prometheus"}}, {"site", {"ams1", "fra1"}}},
       false,
       {"region=&site=ams1&site=fra1&tag=prometheus", "region=&site=ams1&site=fra1&tag=prometheus&limit=1&offset=1",
        "region=&site=ams1&site=fra1&tag=prometheus"},
       {"web-01", "db-01"},
       {"vm-01"}},
      {"role, custom field, excluded tag, a value to encode",
       {{"tag__n", {"no-monitoring"}}, {"role", {"web"}}, {"q", {"a b/\xC3\xA9&"}}, {"cf_env", {"prod"}}},
       true,
       {"cf_env=prod&q=a+b%2F%C3%A9%26&region=&role=web&status=active&tag__n=no-monitoring",
        "cf_env=prod&q=a+b%2F%C3%A9%26&region=&role=web&status=active&tag__n=no-monitoring"},
       {"web-01"},
       {}},
      {"no values sends nothing", {{"tag", {}}}, false, {"region=", "region=&limit=1&offset=1", "region=&limit=1&offset=2",
        "region=", "region=&limit=1&offset=1"}, {"web-01", "db-01", "sw-01"}, {"vm-01", "vm-02"}},
  };
  for (const Case& c : cases) {
    V4Fake fake("1");
    Config config = NetboxConfig(fake.HostPort());
    config.Netbox.Filters = c.filters;
    config.Netbox.Active = c.active;
    const std::vector<Result<Entities>> data = GetNetboxData(config);
    ASSERT_EQ(data.size(), 2u) << c.name;
    std::vector<std::string> devices, vms;
    for (const OneEntity& e : data[0].value) devices.push_back(e.Name);
    for (const OneEntity& e : data[1].value) vms.push_back(e.Name);
    EXPECT_EQ(Queries(fake), c.queries) << c.name;
    EXPECT_EQ(devices, c.devices) << c.name;
    EXPECT_EQ(vms, c.vms) << c.name;
  }
}

// A value NetBox refuses gets its 400, handled as any status but 200: the
// entry with the status, and the files kept.
TEST(NetboxJob, RefusedFilterValueKeepsTheFiles) {
  V4Fake fake;
  TempDir out;
  WriteFile(out.File("a.json"), "previous");
  Config config = NetboxConfig(fake.HostPort());
  config.Netbox.Filters = {{"site", {"ams1", "nowhere"}}};
  config.Netbox.Key = {NetboxKey{{"R640"}, {File(out, "a.json")}}};
  LogCapture logs;
  const RunOutcome outcome = NetboxTargets(config);
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::kKept);
  EXPECT_EQ(Queries(fake), std::vector<std::string>(2, "region=&site=ams1&site=nowhere"));
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{"400 Bad Request", "400 Bad Request", "Targets kept: " + out.File("a.json")}));
  EXPECT_EQ(ReadFile(out.File("a.json")), "previous");
}

std::vector<NetboxLabel> EveryKindOfLabel() {
  return {{"role", "role.slug"},
          {"tenant", "tenant.name"},
          {"site", "site.slug"},
          {"platform", "platform.slug"},
          {"status", "status.value"},
          {"serial", "serial"},
          {"netbox_id", "id"},
          {"rack", "rack.name"},
          {"cluster", "cluster.name"},
          {"tags", "tags"},
          {"env", "Custom_Fields.env"},
          {"port", "custom_fields.port"},
          {"ratio", "custom_fields.ratio"},
          {"managed", "custom_fields.managed"},
          {"owner", "custom_fields.owner"},
          {"contacts", "custom_fields.contacts"},
          {"meta", "custom_fields.meta"},
          {"absent", "custom_fields.nothing.here"},
          {"__metrics_path__", "custom_fields.metrics_path"},
          {"__scheme__", "custom_fields.scheme"},
          {"__param_module", "platform.slug"},
          {"zone", "site.slug"},      // the fixed label wins
          {"job", "device_type.model"}};  // the endpoint's label wins
}

// Each setting's files, the same from both page decoders and with fields:
// yes, which then asks for the members the labels read.
TEST(NetboxJob, FilesOfEachSetting) {
  struct Case {
    const char* golden;
    std::vector<NetboxLabel> labels;
    const char* address;
    const char* fields_hw;  // the "fields" of the devices' first request
    std::vector<NetboxFilter> filters = {};
  } cases[] = {
      {"labels.json", EveryKindOfLabel(), "",
       "name%2Csite%2Cdevice_type%2Cprimary_ip%2Ccustom_fields%2Crole%2Ctenant%2Cplatform%2Cstatus%2Cserial%2Cid%"
       "2Crack%2Ccluster%2Ctags"},
      {"address-primary4.json", {}, "primary4",
       "name%2Csite%2Cdevice_type%2Cprimary_ip4%2Ccustom_fields"},
      {"address-primary6.json", {}, "primary6",
       "name%2Csite%2Cdevice_type%2Cprimary_ip6%2Ccustom_fields"},
      {"address-oob.json", {}, "oob", "name%2Csite%2Cdevice_type%2Coob_ip%2Ccustom_fields"},
      {"filters.json", {}, "", "name%2Csite%2Cdevice_type%2Cprimary_ip%2Ccustom_fields",
       {{"tag", {"prometheus"}}, {"site", {"ams1"}}}},
  };
  Endpoint endpoint;
  endpoint.Suffix = {":9100", "]:9100"};
  endpoint.Prefix = {"", "["};
  endpoint.Labels = {{"job", "node"}};
  for (const Case& c : cases) {
    for (const bool fields : {false, true}) {
      // Pages in parallel decode on decoders of their own: each reads the labels too.
      for (const auto& [dom_bytes, parallel] : {std::pair{kDomPageBytes, 1}, {size_t{0}, 1}, {kDomPageBytes, 3}}) {
        SetDomPageBytesForTesting(dom_bytes);
        V4Fake fake(parallel > 1 ? "1" : "50");  // one entry a page, so pages go in parallel
        TempDir out;
        Config config = NetboxConfig(fake.HostPort());
        config.Netbox.Parallel = parallel;
        config.Netbox.Labels = c.labels;
        config.Netbox.Address = c.address;
        config.Netbox.Filters = c.filters;
        config.Netbox.Fields = fields;
        config.Netbox.Key = {NetboxKey{{"R640", "EX4300", "Ubuntu"}, {TargetFile{"t.json", out.path(), {endpoint}}}}};
        LogCapture logs;
        EXPECT_EQ(NetboxTargets(config).kind, RunOutcome::Kind::kWritten);
        const std::string where = std::string(c.golden) + (fields ? " fields" : "") + (dom_bytes ? "" : " on demand") +
                                  (parallel > 1 ? " parallel" : "");
        EXPECT_EQ(ReadFile(out.File("t.json")), ReadFile(SourceDir() + "/tests/data/netbox/v4/" + c.golden)) << where;
        if (fields) {
          // With parallel the machines' first request may come first: the
          // devices' requests sort first by path, and each carries the fields.
          EXPECT_THAT(QueriesFrom(fake, 0)[0], HasSubstr("&fields=" + std::string(c.fields_hw) + "&")) << where;
        }
      }
    }
  }
  SetDomPageBytesForTesting(kDomPageBytes);
}

// Failures that end the process: one fatal entry, exit status 1, no token.
TEST(NetboxJobDeathTest, FatalFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* token;
    const char* text;
  } cases[] = {
      {"html page", {"--garbage", "devices:2"}, kToken, "cannot decode page at byte 0: not JSON"},
      {"body cut short", {"--truncate", "devices:1"}, kToken, "ends too early"},
      {"token with a line break", {}, "abc\ndef", "invalid header field value for \\\"Authorization\\\""},
      {"eleven redirects", {"--redirect", "relative", "--redirect-count", "11"}, kToken, "stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    Fake fake(c.args);
    Config config = NetboxConfig(fake.HostPort());
    config.Netbox.Token = c.token;
    EXPECT_EXIT(testing::RunNetbox(config), ::testing::ExitedWithCode(1),
                AllOf(HasSubstr("\"level\":\"fatal\""), HasSubstr(c.text), Not(HasSubstr(kToken))))
        << c.name;
  }
  Config unreachable = NetboxConfig("127.0.0.1:" + std::to_string(FreePort()));
  EXPECT_EXIT(testing::RunNetbox(unreachable), ::testing::ExitedWithCode(1),
              AllOf(HasSubstr("\"level\":\"fatal\""), HasSubstr("GET http://127.0.0.1:"), Not(HasSubstr(kToken))));
}

}  // namespace
}  // namespace sdsync::netbox
