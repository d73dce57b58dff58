// Decoding the configuration file into Config: the schema, the lenient
// rules, the error texts, and hostile files that must fail cleanly.
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "config/config_decode.h"
#include "tests/support/support.h"

namespace sdsync {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Goes through NewConfig with a copy of the fixture in a temporary directory, so reading the file
// and decoding it are both covered. List sizes are checked with ASSERT before an element is used,
// because indexing past the end of a vector is undefined.
TEST(NewConfig, DecodesEverySetting) {
  TempDir dir;
  const std::string path = dir.File("config.yml");
  WriteFile(path, testing::ReadFile(testing::SourceDir() + "/tests/data/config/full.yml"));
  Result<Config> r = NewConfig(path);
  ASSERT_TRUE(r.ok()) << r.error.message();
  const Config& c = r.value;
  EXPECT_EQ(c.S3.Bucket, "$BUCKET");  // kept as written; expanded where used
  EXPECT_EQ(c.S3.Region, "eu-west-1");
  EXPECT_EQ(c.S3.Cron, "0 */5 * * * *");
  EXPECT_FALSE(c.S3.Select);
  ASSERT_EQ(c.S3.Key.size(), 2u);
  EXPECT_EQ(c.S3.Key[0].Folder, "inv");
  EXPECT_EQ(c.S3.Key[0].Name, "linux.csv");
  EXPECT_EQ(c.S3.Key[0].FDelimiter, ";");
  // A real newline character, not a backslash followed by n.
  EXPECT_EQ(c.S3.Key[0].RDelimiter, "\n");
  ASSERT_EQ(c.S3.Key[0].Targets.size(), 1u);
  const TargetFile& t = c.S3.Key[0].Targets[0];
  EXPECT_EQ(t.Name, "linux.json");
  EXPECT_EQ(t.Path, "/tmp/targets");
  ASSERT_EQ(t.Endpoints.size(), 2u);
  EXPECT_EQ(t.Endpoints[0].Prefix.V4, "");
  // An IPv6 literal needs brackets before a port can follow, hence "[" and "]:9100", where IPv4
  // needs only ":9100".
  EXPECT_EQ(t.Endpoints[0].Prefix.V6, "[");
  EXPECT_EQ(t.Endpoints[0].Suffix.V4, ":9100");
  EXPECT_EQ(t.Endpoints[0].Suffix.V6, "]:9100");
  ASSERT_EQ(t.Endpoints[0].Labels.size(), 2u);
  EXPECT_EQ(t.Endpoints[0].Labels[1].Name, "team");
  EXPECT_EQ(t.Endpoints[0].Labels[1].Value, "ops");
  EXPECT_EQ(t.Endpoints[1].Suffix.V4, ":9200");  // merged from the anchored endpoint
  EXPECT_EQ(t.Endpoints[1].Suffix.V6, "]:9200");
  ASSERT_EQ(t.Endpoints[1].Labels.size(), 2u);
  EXPECT_EQ(c.S3.Key[1].Name, "other.json");
  // A key without targets decodes to an empty list and is no error.
  EXPECT_TRUE(c.S3.Key[1].Targets.empty());

  EXPECT_EQ(c.Netbox.Fqdn, "netbox.example.org");
  EXPECT_EQ(c.Netbox.Cron, "@every 10m");
  EXPECT_TRUE(c.Netbox.Ssl);
  EXPECT_FALSE(c.Netbox.AcceptSelfSigned);
  // Four characters: the token is text, so its leading zero survives although the value looks like
  // a number.
  EXPECT_EQ(c.Netbox.Token, "0123");
  EXPECT_TRUE(c.Netbox.Active);
  EXPECT_EQ(c.Netbox.Region, "");
  ASSERT_EQ(c.Netbox.Key.size(), 1u);
  // The elements are texts, so a model called true does not turn into a bool.
  EXPECT_EQ(c.Netbox.Key[0].Models, (std::vector<std::string>{"PowerEdge R650", "vm", "true"}));
  ASSERT_EQ(c.Netbox.Key[0].Targets.size(), 1u);
  EXPECT_EQ(c.Netbox.Key[0].Targets[0].Endpoints[0].Labels[0].Value, "ops");
}

// Brackets each element so that empty ones stay visible: a list holding a and an empty text gives
// "[a][]", and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += "[" + e + "]";
  return s;
}

// Each row decodes a small document, reduces the Config to one string with its get function and
// compares that with want. The getters capture nothing, which is what lets the lambdas convert to
// the plain function pointer Get.
TEST(DecodeConfig, AppliesLenientRules) {
  using Get = std::string (*)(const Config&);
  const Get token = [](const Config& c) { return c.Netbox.Token; };
  const Get ssl = [](const Config& c) { return std::string(c.Netbox.Ssl ? "true" : "false"); };
  const Get models = [](const Config& c) {
    // Tells an empty key list, "no key", from a first key that has no models, which gives an empty
    // string.
    return c.Netbox.Key.empty() ? std::string("no key") : Joined(c.Netbox.Key[0].Models);
  };
  // The separators show which fields were left alone: "||c" means that only the cron is set.
  const Get s3 = [](const Config& c) { return c.S3.Bucket + "|" + c.S3.Region + "|" + c.S3.Cron; };
  // Select is the bool here that defaults to true, so its rows check that absence, null and a
  // reset section all lead back to yes.
  const Get select = [](const Config& c) { return std::string(c.S3.Select ? "yes" : "no"); };
  // Repeated keys follow three rules. A later section sets only what it names: bucket b and region
  // r followed by cron c give "b|r|c". A null section resets all of it: with "s3: ~" in between,
  // only "||c" is left. A list is replaced whole: [a, b] followed by [c] gives "[c]".
  const struct {
    const char* name;
    // Text settings take a scalar as it is spelt: 1.50 does not become 1.5, and yes stays yes.
    // Only a plain null such as ~ empties them; the quoted "~" is text. In merges a mapping's own
    // key wins wherever the << stands, and of several sources the first wins.
    const char* yaml;
    Get get;
    std::string want;
  } kCases[] = {
      {"leading zeros kept", "netbox: {token: 0123}", token, "0123"},
      {"plain yes stays text", "netbox: {token: yes}", token, "yes"},
      {"float text as written", "netbox: {token: 1.50}", token, "1.50"},
      {"null leaves text empty", "netbox: {token: ~}", token, ""},
      {"empty value", "netbox:\n  token:\n", token, ""},
      {"quoted null is text", "netbox: {token: \"~\"}", token, "~"},
      {"later key wins", "netbox: {token: a, token: b}", token, "b"},
      {"later null clears", "netbox: {token: a, token: null}", token, ""},
      {"misspelt key ignored", "netbox: {Token: a, tokens: b}", token, ""},
      {"unknown keys at any depth", "x: {y: [1]}\nnetbox: {token: a, z: {ssl: bad}}", token, "a"},
      {"on is true", "netbox: {ssl: on}", ssl, "true"},
      {"Y is true", "netbox: {ssl: Y}", ssl, "true"},
      {"OFF is false", "netbox: {ssl: yes, ssl: OFF}", ssl, "false"},
      {"null bool is false", "netbox: {ssl: yes, ssl: ~}", ssl, "false"},
      {"explicit !!bool", "netbox: {ssl: !!bool true}", ssl, "true"},
      {"absent section keeps defaults", "s3: {bucket: b}", ssl, "false"},
      {"later section sets only its keys", "s3: {bucket: b, region: r}\ns3: {cron: c}", s3, "b|r|c"},
      {"null section resets", "s3: {bucket: b}\ns3: ~\ns3: {cron: c}", s3, "||c"},
      {"select absent is yes", "s3: {bucket: b}", select, "yes"},
      {"select no", "s3: {select: no}", select, "no"},
      {"select false", "s3: {select: false}", select, "no"},
      {"select null is yes", "s3: {select: no, select: ~}", select, "yes"},
      {"null section resets select", "s3: {select: no}\ns3: ~", select, "yes"},
      {"list of texts", "netbox: {key: [{models: [a, 1, 'b', ~]}]}", models, "[a][1][b][]"},
      {"later list replaces", "netbox: {key: [{models: [a, b], models: [c]}]}", models, "[c]"},
      {"null list is empty", "netbox: {key: [{models: [a], models: }]}", models, ""},
      {"null key list", "netbox: {key: ~}", models, "no key"},
      {"block scalar", "netbox:\n  token: |\n    a\n    b\n", token, "a\nb\n"},
      {"alias to text", "x: &t secret\nnetbox: {token: *t}", token, "secret"},
      {"merge", "base: &b {token: a, ssl: yes}\nnetbox: {<<: *b}", token, "a"},
      {"own key beats merge", "base: &b {token: a}\nnetbox: {token: own, <<: *b}", token, "own"},
      {"earlier merge source wins", "a: &a {token: a}\nb: &b {token: b}\nnetbox: {<<: [*a, *b]}", token, "a"},
      {"quoted << is an ordinary key", "a: &a {token: a}\nnetbox: {\"<<\": *a}", token, ""},
      {"later documents ignored", "netbox: {token: a}\n---\nnetbox: {token: b}\n", token, "a"},
      {"dollar kept as written", "netbox: {token: $TOKEN}", token, "$TOKEN"},
  };
  for (const auto& c : kCases) {
    Result<Config> r = DecodeConfig(c.yaml);
    // ASSERT ends the test at a row that does not decode, as its value would mean nothing. A wrong
    // value is only an EXPECT, so the remaining rows still run.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error.message();
    EXPECT_EQ(c.get(r.value), c.want) << c.name;
  }
}

TEST(DecodeConfig, MetricsListen) {
  // The address is quoted in the YAML because a plain value that begins with [ would open a list.
  Result<Config> r = DecodeConfig("metrics:\n  listen: \"[::1]:9100\"\n");
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.Metrics.Listen, "[::1]:9100");
  EXPECT_FALSE(r.value.Metrics.HttpSd);
  EXPECT_EQ(r.value.Metrics.WebConfig, "");
  // Without a metrics section, Listen must come out empty rather than as some default address.
  r = DecodeConfig("netbox: {fqdn: x}\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.Metrics.Listen, "");
  r = DecodeConfig("metrics:\n  listen: \":9\"\n  http_sd: yes\n  web_config: /etc/sdsync/web.yml\n");
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_TRUE(r.value.Metrics.HttpSd);
  EXPECT_EQ(r.value.Metrics.WebConfig, "/etc/sdsync/web.yml");
  r = DecodeConfig("metrics:\n  http_sd: maybe\n");
  EXPECT_EQ(r.error.message(), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool");
}

// Keys no setting reads: reported with their path and line, in file order;
// every key the schema knows is not.
TEST(DecodeConfig, ReportsUnknownKeys) {
  const struct {
    const char* name;
    const char* yaml;
    std::string want;  // "path@line;..."
  } kCases[] = {
      {"none", "s3:\n  bucket: b\n  region: r\n  cron: c\n  key:\n    - folder: f\n      name: n.csv\n"
               "      field_delimiter: ','\n      record_delimiter: x\n      targets:\n        - name: t\n"
               "          path: p\n          endpoints:\n            - prefix: {v4: a, v6: b}\n"
               "              suffix: {v4: a, v6: b}\n              labels: [{name: n, value: v}]\n"
               "netbox: {fqdn: f, cron: c, ssl: no, accept_self_signed_cert: no, token: t, active: no, region: r,\n"
               "  key: [{models: [m], targets: []}]}\nmetrics: {listen: ':1'}\n",
       ""},
      {"misspelt section key", "netbox:\n  fdqn: netbox.example\n  token: secret\n", "netbox.fdqn@2;"},
      {"model for models", "netbox:\n  key:\n    - targets: []\n    - model: [a]\n", "netbox.key[1].model@4;"},
      {"top level and deep",
       "metric: {listen: x}\ns3:\n  key:\n    - targets:\n        - endpoints:\n            - prefix: {v5: x}\n"
       "              labels: [{name: a, val: b}]\n",
       "metric@1;s3.key[0].targets[0].endpoints[0].prefix.v5@6;s3.key[0].targets[0].endpoints[0].labels[0].val@7;"},
      {"wrong case", "S3: {bucket: b}\nmetrics: {Listen: x}\n", "S3@1;metrics.Listen@2;"},
  };
  for (const auto& c : kCases) {
    // Fresh for each row, so entries found in one document cannot show up in the next.
    std::vector<UnknownKey> unknown;
    Result<Config> r = DecodeConfig(c.yaml, &unknown);
    // Unknown keys must not make decoding fail; they are only handed back through the second
    // argument.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error.message();
    std::string got;
    // Joining the entries in the order received lets one comparison check paths, lines, count and
    // order together.
    for (const auto& k : unknown) got += k.path + "@" + std::to_string(k.line) + ";";
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DecodeConfig, ReportsErrors) {
  // The first rows part two kinds of emptiness. Text with no document in it, such as comments
  // alone, gives EOF; a lone --- or ~ does open a document, whose content is null, and gets a
  // message of its own.
  const struct {
    const char* name;
    // A std::string rather than a char pointer, for the binary row: it holds ten bytes, the last
    // three of them NUL, and a C string would end after seven. Its literal is split after \x7f
    // because the E that follows is a hex digit and would be read as part of the escape.
    std::string yaml;
    // Wrong types are collected and listed together under one heading, in document order. Bad
    // syntax, a bad merge and an alias loop each give a single "yaml: line N:" message instead.
    // Quoted values longer than ten bytes are cut to seven and dots: abcdefghijk, with eleven,
    // shows as abcdefg..., while abcdefghij is shown whole.
    std::string error;
  } kCases[] = {
      {"empty", "", "EOF"},
      {"comments only", "# nothing\n\n# here\n", "EOF"},
      {"null document", "~\n", "yaml: the configuration document is empty"},
      {"document start only", "---\n", "yaml: the configuration document is empty"},
      {"quoted true", "netbox:\n  ssl: \"true\"\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `true` into bool"},
      {"number as bool", "netbox: {ssl: 1}", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"long value cut", "netbox:\n  active: abcdefghijk\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abcdefg...` into bool"},
      {"ten bytes kept", "netbox: {active: abcdefghij}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefghij` into bool"},
      {"all errors in document order",
       "s3:\n  bucket: [a]\n  key: x\nnetbox:\n  ssl: 2.5\n  key:\n    - models: {a: b}\n      targets: [1]\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!seq into string\n"
       "  line 3: cannot unmarshal !!str `x` into []S3Key\n"
       "  line 5: cannot unmarshal !!float `2.5` into bool\n"
       "  line 7: cannot unmarshal !!map into []string\n"
       "  line 8: cannot unmarshal !!int `1` into TargetFile"},
      {"top level not a mapping", "- a\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into Config"},
      {"top level scalar", "hello", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into Config"},
      {"section not a mapping", "netbox: 5", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into Netbox"},
      {"timestamp as bool", "netbox: {ssl: 2001-12-14}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!timestamp `2001-12-14` into bool"},
      {"error through an alias names the anchored line", "x: &v [1]\nnetbox:\n  token: *v\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"syntax error", "netbox:\n  ssl: yes\n token: x\n", "yaml: line 3: did not find expected key"},
      {"merge of a scalar", "netbox: {<<: 5}", "yaml: line 1: map merge requires map or sequence of maps as the value"},
      {"merge list with a scalar", "a: &a {token: x}\nnetbox: {<<: [*a, 5]}",
       "yaml: line 2: map merge requires map or sequence of maps as the value"},
      {"alias loop", "netbox: &n {key: *n}", "yaml: line 1: anchor 'n' value contains itself"},
      {"binary garbage", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), "yaml: line 1: control characters are not allowed"},
  };
  for (const auto& c : kCases) {
    Result<Config> r = DecodeConfig(c.yaml);
    // The whole message is compared, so a change of wording, line number or order fails the row.
    EXPECT_EQ(r.error.message(), c.error) << c.name;
  }
}

// Small documents that alias their way to billions of values must stop at
// the alias budget instead of expanding.
// page_size: a whole number, 0 or more; fields: yes/no. Both default off.
// parallel: a whole number, default 1 (0 walks one page at a time too);
// cursor: yes/no, and only beside a page_size.
TEST(DecodeConfig, NetboxPageSizeAndFields) {
  // Rows may stop after error: the last two members have initialisers equal to the defaults that
  // decoding gives when the keys are absent.
  const struct {
    const char* yaml;
    // Plain decimal whole numbers are taken, with a plus sign too: +50 gives 50. Fractions, quoted
    // digits and hex are refused, and so is 99999999999999999999, which is beyond the int64_t
    // maximum of about 9.2e18.
    int64_t page_size;
    bool fields;
    const char* error;  // empty: decodes
    // Absent and null differ here: without the key the value is 1, while "parallel: ~" gives 0.
    int64_t parallel = 1;
    // Whether a page_size accompanies cursor is judged on the section as a whole, so both a
    // missing page_size and one of 0 written after cursor are refused, at the line of cursor.
    bool cursor = false;
  } kCases[] = {
      {"netbox: {fqdn: x}", 0, false, ""},
      {"netbox: {page_size: 1000, fields: yes}", 1000, true, ""},
      {"netbox: {page_size: 0, fields: no}", 0, false, ""},
      {"netbox: {page_size: +50}", 50, false, ""},
      {"netbox: {page_size: ~}", 0, false, ""},
      {"netbox: {page_size: -1}", 0, false, "yaml: unmarshal errors:\n  line 1: page_size must be 0 or more, not -1"},
      {"netbox: {page_size: 1.5}", 0, false, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into int"},
      {"netbox: {page_size: \"100\"}", 0, false, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `100` into int"},
      {"netbox: {page_size: 0x10}", 0, false, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `0x10` into int"},
      {"netbox: {page_size: 99999999999999999999}", 0, false, "into int"},
      {"netbox: {fields: 1}", 0, false, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"netbox: {parallel: 4, page_size: 1000, cursor: yes}", 1000, false, "", 4, true},
      {"netbox: {parallel: ~, cursor: no}", 0, false, "", 0, false},
      {"netbox: {parallel: -2}", 0, false, "yaml: unmarshal errors:\n  line 1: parallel must be 0 or more, not -2"},
      {"netbox: {parallel: two}", 0, false, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `two` into int"},
      {"netbox:\n  fqdn: x\n  cursor: yes\n", 0, false,
       "yaml: unmarshal errors:\n  line 3: cursor needs a page_size above 0"},
      {"netbox: {cursor: yes, page_size: 0}", 0, false, "line 1: cursor needs a page_size above 0"},
  };
  for (const auto& c : kCases) {
    const Result<Config> r = DecodeConfig(c.yaml);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r.ok()) << c.yaml << ": " << r.error.message();
      EXPECT_EQ(r.value.Netbox.PageSize, c.page_size) << c.yaml;
      EXPECT_EQ(r.value.Netbox.Fields, c.fields) << c.yaml;
      EXPECT_EQ(r.value.Netbox.Parallel, c.parallel) << c.yaml;
      EXPECT_EQ(r.value.Netbox.Cursor, c.cursor) << c.yaml;
    } else {
      ASSERT_FALSE(r.ok()) << c.yaml;
      // A search rather than an equality, because some rows give only the telling end of the
      // message, such as "into int".
      EXPECT_NE(r.error.message().find(c.error), std::string::npos) << c.yaml << ": " << r.error.message();
    }
  }
}

// filters: name -> text or list (null: nothing sent, a later name wins);
// labels: name and field; address: one of four. Each refusal names the
// line and what is wrong.
TEST(DecodeConfig, NetboxFiltersLabelsAndAddress) {
  // The rows pin rules that depend on more than one line. A status filter is refused when active
  // is yes, even if active comes later, and the error names the filter's line. Label names count
  // as taken even when their field was refused, so the second "ok" is a duplicate. Fields are
  // compared without regard to case, and a parent clashes with its child: site with Site.slug.
  const struct {
    const char* yaml;
    // A filter given as null or as an empty list stays in the result without values, as in
    // "cf_env=;site=;". A document that sets none of the three leaves just the two separating
    // spaces.
    const char* want;  // filters "name=v|v;..." then " labels name<-field;..." then " address", or the error
  } kCases[] = {
      {"netbox: {fqdn: x}", "  "},
      {"netbox:\n  filters: {tag: [prometheus, linux], role: server, cf_env: ~, site: [], tag__n: [\"a b\"]}",
       "tag=prometheus|linux;role=server;cf_env=;site=;tag__n=a b;  "},
      {"netbox:\n  filters: {tag: a}\n  filters: {role: b, tag: c}", "role=b;tag=c;  "},
      {"netbox:\n  filters: {status: [active, staged]}", "status=active|staged;  "},
      {"netbox:\n  labels:\n    - {name: role, field: role.slug}\n    - {name: __metrics_path__, field: custom_fields.path}\n"
       "    - {name: __param_module, field: platform.slug}\n    - {name: tags, field: tags}\n  address: oob",
       " role<-role.slug;__metrics_path__<-custom_fields.path;__param_module<-platform.slug;tags<-tags; oob"},
      {"netbox: {address: primary6}", "  primary6"},
      {"netbox:\n  filters: {limit: 5}",
       "yaml: unmarshal errors:\n  line 2: netbox.filters: \"limit\" is sent by the service itself: set netbox.page_size"},
      {"netbox:\n  filters:\n    tag: a\n    region: [x]\n    offset: 1\n    fields: name\n    brief: 1\n    site-id: 3",
       "yaml: unmarshal errors:\n"
       "  line 4: netbox.filters: \"region\" is sent by the service itself: set netbox.region\n"
       "  line 5: netbox.filters: \"offset\" is sent by the service itself while it walks the pages\n"
       "  line 6: netbox.filters: \"fields\" is sent by the service itself: set netbox.fields\n"
       "  line 7: netbox.filters: \"brief\" changes the pages the service reads and cannot be set\n"
       "  line 8: netbox.filters: \"site-id\" is not a filter name (letters, digits and _ only)"},
      {"netbox:\n  filters: {status: active}\n  active: yes",
       "yaml: unmarshal errors:\n  line 2: netbox.filters: \"status\" is sent by the service itself with netbox.active: yes"},
      {"netbox:\n  filters: {tag: {a: 1}}", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string"},
      {"netbox:\n  labels:\n    - {name: 1role, field: role.slug}\n    - {name: __address__, field: id}\n"
       "    - {name: __param_, field: id}\n    - {name: ok, field: site..slug}\n    - {name: ok, field: id}\n"
       "    - {name: x, field: \"\"}",
       "yaml: unmarshal errors:\n"
       "  line 3: netbox.labels: \"1role\" is not a label name (letters, digits and _, not first a digit; of names "
       "starting with __ only __scheme__, __metrics_path__ and __param_<name>)\n"
       "  line 4: netbox.labels: \"__address__\" is not a label name (letters, digits and _, not first a digit; of "
       "names starting with __ only __scheme__, __metrics_path__ and __param_<name>)\n"
       "  line 5: netbox.labels: \"__param_\" is not a label name (letters, digits and _, not first a digit; of names "
       "starting with __ only __scheme__, __metrics_path__ and __param_<name>)\n"
       "  line 6: netbox.labels: the field \"site..slug\" of \"ok\" is not a path of member names (site.slug, "
       "custom_fields.owner, tags)\n"
       "  line 7: netbox.labels: \"ok\" is given twice\n"
       "  line 8: netbox.labels: the field \"\" of \"x\" is not a path of member names (site.slug, "
       "custom_fields.owner, tags)"},
      {"netbox:\n  labels:\n    - {name: a, field: Site.slug}\n    - {name: b, field: site}",
       "yaml: unmarshal errors:\n  line 4: netbox.labels: the field \"site\" holds the field \"Site.slug\": take one of "
       "them"},
      {"netbox: {address: primary_ip4}",
       "yaml: unmarshal errors:\n  line 1: netbox.address: \"primary_ip4\" is not one of primary, primary4, primary6, oob"},
  };
  for (const auto& c : kCases) {
    const Result<Config> r = DecodeConfig(c.yaml);
    // The outcome decides how want is read. A row that expects an error but decodes goes on to the
    // rendered text, which then differs from the message, so it fails either way round.
    if (!r.ok()) {
      EXPECT_EQ(r.error.message(), c.want) << c.yaml;
      continue;
    }
    std::string got;
    for (const NetboxFilter& f : r.value.Netbox.Filters) {
      got += f.Name + "=";
      // The bar goes between values only: prometheus and linux give "tag=prometheus|linux;", and a
      // single value gets none.
      for (size_t i = 0; i < f.Values.size(); ++i) got += (i ? "|" : "") + f.Values[i];
      got += ";";
    }
    got += " ";
    for (const NetboxLabel& l : r.value.Netbox.Labels) got += l.Name + "<-" + l.Field + ";";
    got += " " + r.value.Netbox.Address;
    EXPECT_EQ(got, c.want) << c.yaml;
  }
}

// Three short recipes for huge results, each of which must end in the same refusal: nested merges,
// nested merges inside lists of targets, and one long text repeated.
TEST(DecodeConfig, RefusesAliasBombs) {
  std::string merges = "m0: &m0 {token: x, fqdn: y}\n";
  // Each of the nine levels merges the one before it ten times, so m9 stands for 10^9 visits to
  // m0, from a document of under a kilobyte.
  for (int i = 1; i < 10; ++i) {
    const std::string prev = "*m" + std::to_string(i - 1);
    merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [";
    for (int k = 0; k < 10; ++k) merges += (k ? ", " : "") + prev;
    merges += "]}\n";
  }
  merges += "netbox: {<<: *m9}\n";

  // The same growth through the target schema: t8 reaches t0 10^8 times, and the hundred uses of
  // t8 below make that 10^10.
  std::string lists = "t0: &t0 {name: a, endpoints: [{prefix: {v4: x}}]}\n";
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*t" + std::to_string(i - 1);
    // Each level also has its own endpoints, which win over the merged ones, so the result stays
    // small while the merging work still multiplies.
    lists += "t" + std::to_string(i) + ": &t" + std::to_string(i) + " {endpoints: [{labels: [{name: n}]}], <<: [";
    for (int k = 0; k < 10; ++k) lists += (k ? ", " : "") + prev;
    lists += "]}\n";
  }
  lists += "s3: {key: [{targets: [";
  // The std::string is needed for the expression to compile: two char pointers cannot be added.
  for (int k = 0; k < 100; ++k) lists += (k ? ", " : "") + std::string("*t8");
  lists += "]}]}\n";

  // Few values but many bytes: one text of 1 MiB used a hundred times would decode to 100 MiB. The
  // refusal shows that the budget weighs the size of aliased text and not only the number of
  // values.
  std::string bytes = "s: &s " + std::string(1 << 20, 'x') + "\nnetbox: {key: [{models: [";
  for (int k = 0; k < 100; ++k) bytes += (k ? ", " : "") + std::string("*s");
  bytes += "]}]}\n";

  for (const std::string* doc : {&merges, &lists, &bytes}) {
    Result<Config> r = DecodeConfig(*doc);
    // Only the first 40 characters label a failure, since the third document is over a megabyte
    // long.
    EXPECT_EQ(r.error.message(), "yaml: document contains excessive aliasing") << doc->substr(0, 40);
  }
}

TEST(NewConfig, ReportsFileErrors) {
  TempDir dir;
  // The limit written out: a changed constant must fail here.
  const size_t limit = 4194304;
  const std::string big = dir.File("big.yml");
  // Two bytes, the filler and a newline make 4194307 bytes, three over the limit.
  WriteFile(big, "# " + std::string(limit, 'x') + "\n");
  const std::string loop = dir.File("loop.yml");
  // A link that points to itself, so opening it fails with too many levels of symbolic links.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const std::string fine = dir.File("max.yml");
  // The same frame with three bytes less filler is 4194304 bytes, exactly the limit. It has to be
  // accepted, and as it holds only a comment, the EOF it gives shows that decoding was reached.
  WriteFile(fine, "# " + std::string(limit - 3, 'x') + "\n");
  // The prefix tells which step failed: a directory can be opened but not read, so its message
  // starts with "read". /dev/zero has no end and no useful file size, so it meets the limit only
  // if the bytes are counted while they are read.
  const struct {
    std::string path, error;
  } kCases[] = {
      {dir.File("missing.yml"), "open " + dir.File("missing.yml") + ": no such file or directory"},
      {loop, "open " + loop + ": too many levels of symbolic links"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {big, "read " + big + ": file is larger than 4194304 bytes"},
      {fine, "EOF"},
      {"/dev/zero", "read /dev/zero: file is larger than 4194304 bytes"},
  };
  for (const auto& c : kCases) {
    Result<Config> r = NewConfig(c.path);
    EXPECT_EQ(r.error.message(), c.error) << c.path;
  }
}

// Root reads any file, so the child gives up root first.
TEST(NewConfigDeathTest, ReportsUnreadableFile) {
  // In this style the child runs the test binary again from the start of this test instead of
  // going on from a fork, so the directory and file below are also made in the child, before the
  // exit statement is reached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // After giving up root the child is another user and must still be able to enter the directory.
  // Otherwise the directory itself could cause the same "permission denied" and the file's mode
  // would go untested.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.File("secret.yml");
  WriteFile(path, "netbox: {}\n");
  // With no permission bits even the owner is refused, so the test also works when it is not
  // started as root.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Exit status 0 means the expected message, 1 another one, and 2 that root could not be given
  // up. _exit leaves at once, without running destructors or exit handlers in the child.
  const auto child = [&] {
    // Skipped for an ordinary user, who could not change the uid and does not need to.
    if (::geteuid() == 0 && ::setuid(65534) != 0) _exit(2);
    const std::string got = NewConfig(path).error.message();
    std::fprintf(stderr, "error: %s\n", got.c_str());  // shown when the check fails
    _exit(got == "open " + path + ": permission denied" ? 0 : 1);
  };
  // The last argument is a pattern for the child's stderr; the empty one matches whatever was
  // printed, so only the exit status decides.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sdsync
