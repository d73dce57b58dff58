// Page decoding: exact types, case-insensitive keys, null and unknown
// members, what may follow the value, invalid UTF-8 repaired, and one
// decoder reused over pages of different sizes. The tables run both ways a
// page is read: parsed whole (pages up to DomPageBytes) and on demand.
#include <gtest/gtest.h>

#include "netbox_exporter/netbox_exporter_internal.h"
#include "platform/json/escape.h"
#include "tests/support/support.h"

namespace sdsync::netbox {
namespace {

using testing::ReadFile;
using testing::SourceDir;

// Runs body once per way of reading a page; name tells them apart.
template <class F>
void BothWays(F&& check) {
  // The way is picked through a threshold that outlives the call, not through an argument, so the
  // body of the check calls DecodePage as usual. At 0 a page of even one byte is above the bound
  // and is read on demand. At kDomPageBytes a page above that size is still read on demand, so the
  // round named "whole" parses whole only those bodies that fit.
  for (const char* way : {"whole", "on demand"}) {
    SetDomPageBytesForTesting(std::string_view(way) == "whole" ? kDomPageBytes : 0);
    check(way);
  }
  // Tests that don't go through BothWays, such as PublicFixtures, rely on the normal threshold
  // being back. A failed ASSERT inside the check returns from the lambda alone, so this line still
  // runs after it.
  SetDomPageBytesForTesting(kDomPageBytes);
}

// The decoded page in one line, for compact expectations.
std::string Summary(const GetDevices& p) {
  // The three paging fields are joined by bars, then each device adds a bar and twelve fields
  // joined by commas. An untouched page gives "0||", and a device with nothing set gives
  // "|0,,,,,,,,F,,0,". Values go in unescaped, so a test value holding a bar or comma would make
  // the expectation ambiguous.
  std::string s = std::to_string(p.Count) + "|" + p.Next + "|" + p.Previous;
  for (const Device& d : p.Results) {
    // The order here fixes the place of each value in the expected strings. Unset text leaves
    // nothing between its commas, while the id and the family show 0 and the alerts flag shows F,
    // so a missing number or flag looks the same as an explicit 0 or false.
    s += "|" + std::to_string(d.Id) + "," + d.Url + "," + d.Name + "," + d.Type.Model + "," +
         d.Type.Manufacturer.Name + "," + d.Role.Name + "," + d.Tenant.Name + "," + d.Site.Name + "," +
         (d.CustomFields.Alerts ? "T" : "F") + "," + d.PrimaryIp.Ip + "," + std::to_string(d.PrimaryIp.Family) +
         "," + d.Platform.Name;
  }
  return s;
}

// A body that decodes, and the page it gives.
struct Accepted {
  const char* name;
  // A std::string rather than a literal, because some bodies are put together at run time, such as
  // the run of 9999 brackets.
  std::string body;
  // In the format of Summary, so a field added there changes the expectation of each case that
  // holds a device.
  std::string want;
};

// Failures are EXPECTs, so one bad case does not hide those after it. The way and the case name go
// into each message, since the same table runs twice.
void ExpectDecoded(const std::vector<Accepted>& cases, const char* way) {
  for (const Accepted& c : cases) {
    // A new page for each case, so a value left by an earlier body can't make a later one pass.
    GetDevices page;
    const Error err = DecodePage(c.body, &page);
    EXPECT_FALSE(err) << way << ", " << c.name << ": " << err.message();
    EXPECT_EQ(Summary(page), c.want) << way << ", " << c.name;
  }
}

// Each body must decode without error and give exactly the expected line. Many cases pair with one
// in RejectedBodies that lies just past the same limit, so a change to a limit needs both tables
// changed.
TEST(PageDecoder, AcceptedBodies) {
  // U+017F folds to s, so the key ending in it is read as results; U+212A folds to k, which names
  // no device field, so its value is skipped. The nesting case has 9999 arrays inside the page
  // object, 10000 levels in all. Literals are split after some \x escapes because the escape would
  // otherwise take in a following hex digit such as b or c.
  const std::vector<Accepted> cases = {
      {"null page", "null", "0||"},
      {"null with blanks", " \t\r\nnull\n ", "0||"},
      {"empty object", "{}", "0||"},
      {"paging fields", R"({"count":3,"next":"http://h/x?o=2","previous":"p","results":[]})", "3|http://h/x?o=2|p"},
      {"null fields stay empty", R"({"count":null,"next":null,"previous":null,"results":null})", "0||"},
      {"all device fields",
       R"({"results":[{"id":7,"url":"u","name":"n","device_type":{"model":"m","manufacturer":{"name":"mf"}},
           "role":{"name":"r"},"tenant":{"name":"t"},"site":{"name":"s"},"custom_fields":{"Alerts":true},
           "primary_ip":{"address":"192.0.2.1/24","family":4},"platform":{"name":"p"}}]})",
       "0|||7,u,n,m,mf,r,t,s,T,192.0.2.1/24,4,p"},
      {"keys in any case",
       R"({"RESULTS":[{"NaMe":"n","Site":{"NAME":"s"},"custom_fields":{"alerts":true},"PRIMARY_IP":{"Address":"a"}}]})",
       "0|||0,,n,,,,,s,T,a,0,"},
      {"long s and Kelvin sign fold", "{\"result\xC5\xBF\":[{\"\xE2\x84\xAA\":1,\"name\":\"n\"}]}",
       "0|||0,,n,,,,,,F,,0,"},
      {"last key wins", R"({"results":[{"name":"a","NAME":"b"}],"next":"x","Next":"y"})", "0|y||0,,b,,,,,,F,,0,"},
      {"repeated results replace", R"({"results":[{"name":"a"}],"results":[{"name":"b"}]})", "0|||0,,b,,,,,,F,,0,"},
      {"unknown members skipped whatever their value",
       R"({"x":[1,{"a":[[]]},"s",null,true,1.5e9],"results":[{"status":{"value":"active"},"tags":[{"id":1}],
           "position":17.5,"name":"n","custom_fields":{"owner":{"x":1},"alerts":false}}],"y":{}})",
       "0|||0,,n,,,,,,F,,0,"},
      {"null sub-records and null element",
       R"({"results":[{"site":null,"platform":null,"primary_ip":null,"custom_fields":null},null]})",
       "0|||0,,,,,,,,F,,0,|0,,,,,,,,F,,0,"},
      {"family as an object", R"({"results":[{"primary_ip":{"family":{"value":6,"label":"IPv6"},"address":"a"}}]})",
       "0|||0,,,,,,,,F,a,6,"},
      {"family object without value", R"({"results":[{"primary_ip":{"family":{"label":"IPv6"}}}]})",
       "0|||0,,,,,,,,F,,0,"},
      {"escapes resolved", R"({"results":[{"name":"a\"b\\c\u00e9\ud83d\ude00"}]})",
       "0|||0,,a\"b\\c\xC3\xA9\xF0\x9F\x98\x80,,,,,,F,,0,"},
      {"negative zero is an integer", R"({"count":-0})", "0||"},
      {"lone surrogates stand for U+FFFD, pairs stay",
       R"({"x":["\ud800"],"\udc00":1,"results":[{"name":"a\ud800b\uDC00c\ud83d\ude00\\ud800",
           "site":{"name":"\udbff\ud800\udc00"}}],"next":"\uDBFF"})",
       "0|\xEF\xBF\xBD|" "|0,,a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80\\ud800,,,,,\xEF\xBF\xBD\xF0\x90\x80\x80,F,,0,"},
      {"skipped numbers out of range",
       R"({"x":[1e400,-1e400,1e309,18446744073709551616,-9223372036854775809,123456789012345678901234567890],
           "results":[{"name":"n","y":{"z":-1E+400},"id":9223372036854775807}],"w":1.5e-400,"count":2})",
       "2|||9223372036854775807,,n,,,,,,F,,0,"},
      {"skipped nesting past a thousand levels",
       "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"next\":\"n\"}", "0|n|"},
      {"out of range number, lone surrogate and invalid UTF-8 together", "{\"x\":1e400,\"y\":\"\\ud800\",\"next\":\"\xFF\"}",
       "0|\xEF\xBF\xBD|"},
      {"lone surrogate beside invalid UTF-8", "{\"next\":\"\xFF\\udc00\"}", "0|\xEF\xBF\xBD\xEF\xBF\xBD|"},
  };
  // One expectation serves both rounds, so a body that the two ways read differently must fail in
  // at least one of them.
  BothWays([&](const char* way) { ExpectDecoded(cases, way); });
}

// Each body must give a decode error that says where it went wrong, by byte and, for a wrong type,
// by path. Offsets count from 0: in {"x":1e400,"count":01} the second value starts at byte 19.
// With 10000 brackets after the five bytes {"x": the last opening one is byte 5 + 9999 = 10004,
// and that is the one refused.
TEST(PageDecoder, RejectedBodies) {
  struct Case {
    const char* name;
    // The length must travel with the text: the case with a NUL after the value passes 3 as the
    // size, since a plain C string would end before the NUL and leave a valid empty object.
    std::string body;
    std::string text;  // part of the error text
  } cases[] = {
      {"empty", "", "no JSON value"},
      {"html page", "<html><body>502</body></html>", "byte 0: not JSON"},
      {"array", "[]", "the page is an array"},
      {"string", "\"x\"", "the page is a string"},
      {"trailing garbage", "{} x", "byte 3: more than white space after the value"},
      {"two values", "null null", "more than white space"},
      {"nul after value", std::string("{}\0", 3), "more than white space"},
      {"cut short", R"({"results":[{"name":"a")", "ends too early"},
      {"string for integer", R"({"count":"3"})", "count: got a string, want an integer"},
      {"fraction for integer", R"({"results":[{"id":1.0}]})", "results[0].id: number is not an integer"},
      {"exponent for integer", R"({"count":1e2})", "not an integer"},
      {"integer overflow", R"({"count":9223372036854775808})", "out of range"},
      {"number for string", R"({"results":[{"name":5}]})", "results[0].name: got a number, want a string"},
      {"object for string", R"({"next":{}})", "next: got an object, want a string"},
      {"string for boolean",
       R"({"results":[{"name":"a"},{"custom_fields":{"Alerts":"true"}}]})",
       "results[1].custom_fields.Alerts: got a string, want a boolean"},
      {"string for sub-record", R"({"results":[{"site":"DC1"}]})", "results[0].site: got a string, want an object"},
      {"string element", R"({"results":[{}, "x"]})", "results[1]: got a string, want an object"},
      {"object for results", R"({"results":{}})", "results: got an object, want an array"},
      {"wrong type in unused field", R"({"results":[{"tenant":{"name":1}}]})", "results[0].tenant.name"},
      {"string family", R"({"results":[{"primary_ip":{"family":"4"}}]})", "primary_ip.family: got a string"},
      {"family value not integer", R"({"results":[{"primary_ip":{"family":{"value":"4"}}}]})",
       "primary_ip.family.value: got a string, want an integer"},
      {"nesting past the bound in a skipped value",
       "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}", "at byte 10004: nesting too deep"},
      {"number out of range in a read field", R"({"count":1e400})", "count: number is not an integer"},
      {"integer beyond 64 bits in a read field", R"({"results":[{"id":-123456789012345678901234567890}]})",
       "at byte 18: results[0].id: integer out of range"},
      {"number out of range for a string", R"({"next":18446744073709551616})", "next: got a number, want a string"},
      {"malformed number beside one out of range", R"({"x":1e400,"count":01})", "at byte 19: bad or too large number"},
      {"control character in string", "{\"next\":\"a\x01\"}", "control character in string"},
      {"short unicode escape", R"({"next":"\ud80"})", "bad escape in string"},
      {"lone surrogate before a bad escape", R"({"x":"\ud800","next":"\q"})", "bad escape in string"},
  };
  // The two ways give the same text.
  std::vector<std::string> texts;
  // The first round collects the error texts and the second compares with them, so texts has to
  // live outside the lambda.
  BothWays([&](const char* way) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      GetDevices page;
      const Error err = DecodePage(c.body, &page);
      // An ASSERT, because the checks below read the error's kind and message, which mean nothing
      // if the body was accepted.
      ASSERT_TRUE(err) << way << ", " << c.name;
      EXPECT_TRUE(err.Is(ErrorKind::kDecode)) << way << ", " << c.name;
      EXPECT_NE(err.message().find("cannot decode page at byte"), std::string::npos)
          << way << ", " << c.name << ": " << err.message();
      EXPECT_NE(err.message().find(c.text), std::string::npos) << way << ", " << c.name << ": " << err.message();
      // A failure leaves no devices behind, even those read before it: in the case that fails at
      // results[1], the entry at results[0] was well formed and must not show up either.
      EXPECT_TRUE(page.Results.empty()) << way << ", " << c.name;
      // In the first round the list is shorter than the table until the last case has been added,
      // so each text is stored at its case's index. From the second round on the sizes are equal
      // and texts[i] is compared. The indexes match only if the first round got through the whole
      // table.
      if (texts.size() < std::size(cases)) {
        texts.push_back(err.message());
      } else {
        EXPECT_EQ(err.message(), texts[i]) << c.name;
      }
    }
  });
}

// netbox.address: the chosen member is read by primary_ip's rules, and
// primary_ip itself is then a member like any unread one.
TEST(PageDecoder, AddressMember) {
  // The string family in the second entry is an error only when primary_ip is the chosen member;
  // under the other choices it must be skipped. The first entry gives the family as a number, as
  // an object and not at all, so the rules for each form are met through different members.
  const std::string body = R"({"results":[{"primary_ip":{"address":"10.0.0.1/24"},
    "primary_ip4":{"address":"10.0.0.4/24","family":{"value":4}},"primary_ip6":{"address":"2001:db8::6/64"},
    "oob_ip":{"address":"192.0.2.9/24","family":4}},{"primary_ip":{"family":"4"},"oob_ip":null}]})";
  BothWays([&](const char* way) {
    const struct {
      const char* member;
      const char* want;  // addresses, or the error text
    } cases[] = {
        {"primary_ip", "results[1].primary_ip.family: got a string"},
        {"primary_ip4", "10.0.0.4/24,"},
        {"primary_ip6", "2001:db8::6/64,"},
        {"oob_ip", "192.0.2.9/24,"},
    };
    for (const auto& c : cases) {
      DecodeOptions options;
      options.address = c.member;
      GetDevices page;
      const Error err = DecodePage(body, &page, options);
      std::string got = err.message();
      for (const Device& d : page.Results) got += d.PrimaryIp.Ip + ",";
      EXPECT_NE(got.find(c.want), std::string::npos) << way << ", " << c.member << ": " << got;
    }
    DecodeOptions oob;
    oob.address = "oob_ip";
    GetDevices page;
    // The body spells the key in capitals, yet the error path must show the member as the option
    // spells it.
    const Error err = DecodePage(R"({"results":[{"OOB_IP":{"address":7}}]})", &page, oob);
    EXPECT_NE(err.message().find("results[0].oob_ip.address: got a number, want a string"), std::string::npos)
        << way << ": " << err.message();
  });
}

// netbox.labels: any JSON type at any path, read the same both ways.
TEST(PageDecoder, LabelFields) {
  // Four entries: a full one, one with repeated keys, a null, and one whose site comes twice. The
  // 0xFF byte sits in an ordinary literal between two raw ones, because a raw string would keep
  // the backslash and letters as they are.
  const std::string body = std::string(R"({"results":[)") +
      R"({"id":17,"name":"a","site":{"name":"DC1","slug":"dc1"},"Role":{"slug":"leaf"},"tenant":null,)"
      R"("status":{"value":"active","label":"Active"},"serial":"SN\u00e9\"1",)"
      R"("tags":[{"slug":"prom","name":"Prom"},{"name":"no slug"},null,"raw",{"SLUG":"x","slug":"web","slug":null}],)"
      R"("custom_fields":{"text":"x","int":-3,"big":18446744073709551615,"float":1.50,"exp":1e3,"yes":true,)"
      R"("none":null,"list":[1,"<b>",{"k":null}],"obj":{"b":[],"a":{}},"bad":")" "\xff" R"("},)"
      R"("rack":"R1","cluster":{"name":null}},)"
      R"({"id":18,"tags":[],"custom_fields":{"text":"first","TEXT":"second","int":null}},)"
      R"(null,)"
      R"({"site":{"slug":"a"},"site":{"name":"b"},"tags":"t","custom_fields":{"list":"[]"}}]})";
  DecodeOptions options;
  // The order of these twenty paths is the order of the values within each entry. A path that runs
  // through something other than an object, as rack.name does when rack is a string, gives an
  // empty value and no error.
  options.label_fields = {"id",  "site.slug", "role.slug", "tenant.name", "status.value", "serial", "tags",
                          "custom_fields.text", "custom_fields.int", "custom_fields.big", "custom_fields.float",
                          "custom_fields.exp", "custom_fields.yes", "custom_fields.none", "custom_fields.list",
                          "custom_fields.obj", "custom_fields.bad", "rack.name", "cluster.name", "missing.deep"};
  // A flat list, entry after entry: the value of field f in entry e is at e * 20 + f, so
  // custom_fields.text, field 7, of the second entry is at 27. An absent value still takes its
  // place, or those after it would shift. Tags join their slugs, with an empty part for a tag
  // without one and for null, hence "prom,,,raw,web". Numbers are rewritten, 1.50 as 1.5 and 1e3
  // as 1000, while 18446744073709551615 keeps all its digits.
  const std::vector<std::string> want = {
      // first entry
      "17", "dc1", "leaf", "", "active", "SN\xC3\xA9\"1", "prom,,,raw,web", "x", "-3", "18446744073709551615", "1.5",
      "1000", "true", "", R"([1,"\u003cb\u003e",{"k":null}])", R"({"b":[],"a":{}})", "\xff", "", "", "",
      // second: the last duplicate wins, null leaves a value alone
      "18", "", "", "", "", "", "", "second", "", "", "", "", "", "", "", "", "", "", "", "",
      // a null entry
      "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
      // records merge as the fill merges them; tags not a list is a value like any
      "", "a", "", "", "", "", "t", "", "", "", "", "", "", "", "[]", "", "", "", "", ""};
  BothWays([&](const char* way) {
    GetDevices page;
    const Error err = DecodePage(body, &page, options);
    ASSERT_FALSE(err) << way << ": " << err.message();
    // The null entry counts as a device too, which keeps the label values in step with Results.
    // The check also guards the index below.
    ASSERT_EQ(page.Results.size(), 4u) << way;
    EXPECT_EQ(page.LabelValues, want) << way;
    // site.slug is a label here, and reading it must not keep the site's name from its usual
    // field.
    EXPECT_EQ(page.Results[0].Site.Name, "DC1") << way;
    // Without label fields the same body decodes and leaves the list empty, so callers that ask
    // for no labels get none.
    GetDevices plain;
    ASSERT_FALSE(DecodePage(body, &plain));
    EXPECT_TRUE(plain.LabelValues.empty()) << way;
  });
}

// Runs once, at the normal threshold, so the size of each file decides how it is read. The
// fixtures are found from the source directory and must be there when the test runs.
TEST(PageDecoder, PublicFixtures) {
  const std::string dir = SourceDir() + "/tests/data/netbox/";
  GetDevices devices;
  ASSERT_FALSE(DecodePage(ReadFile(dir + "pynetbox-dcim-devices.json"), &devices));
  // An ASSERT, because the lines below index the first device.
  ASSERT_EQ(devices.Results.size(), 11u);
  EXPECT_EQ(devices.Results[0].Name, "test1-core1");
  EXPECT_EQ(devices.Results[0].Type.Model, "EX9214");
  EXPECT_EQ(devices.Results[0].PrimaryIp.Ip, "10.0.254.1/24");
  EXPECT_EQ(devices.Results[0].PrimaryIp.Family, 4);
  EXPECT_EQ(devices.Results[0].Site.Name, "TEST1");

  GetDevices cursor;
  ASSERT_FALSE(DecodePage(ReadFile(dir + "netbox-docs-page-cursor.json"), &cursor));
  EXPECT_EQ(cursor.Next, "http://netbox/api/dcim/devices/?start=356&limit=100");
  EXPECT_EQ(cursor.Results.size(), 2u);
}

// Invalid UTF-8 is no reason to stop the run: a device field keeps each
// byte that begins no valid sequence as sent, for the escaper to write as
// \ufffd; the links, requested again, get U+FFFD.
TEST(PageDecoder, InvalidUtf8IsRepaired) {
  // Each byte that begins no valid sequence is repaired by itself: E2 82 before a z gives two
  // U+FFFD in a link, and ED A0 80 C0 AF gives five. In a device field the same bytes stay as
  // sent, unless the page itself holds a character from U+F780 to U+F7FF, raw or escaped; then
  // they become U+FFFD there too. A key with a bad byte matches no field, so its member is
  // skipped.
  std::vector<Accepted> cases = {
      {"lone continuation byte", "{\"results\":[{\"name\":\"a\x80z\"}]}", "0|||0,,a\x80z,,,,,,F,,0,"},
      {"latin-1 in a skipped member", "{\"x\":\"caf\xE9\",\"results\":[{\"name\":\"caf\xC3\xA9\"}]}",
       "0|||0,,caf\xC3\xA9,,,,,,F,,0,"},
      {"truncated sequence then ASCII", "{\"next\":\"\xE2\x82z\"}", "0|\xEF\xBF\xBD\xEF\xBF\xBDz|"},
      {"surrogate and overlong", "{\"next\":\"\xED\xA0\x80\xC0\xAF\"}",
       "0|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"},
      {"in a key", "{\"results\":[{\"na\xFFme\":\"x\",\"site\":{\"name\":\"s\xFF\"}}]}",
       "0|||0,,,,,,,s\xFF,F,,0,"},
      {"every field, genuine U+FFFD kept",
       "{\"previous\":\"p\xC0\",\"results\":[{\"url\":\"\xFE\",\"name\":\"\xEF\xBF\xBD\xFF\xED\xA0\x80\",\"device_type\":"
       "{\"model\":\"\xC1\",\"manufacturer\":{\"name\":\"\xF5\"}},\"role\":{\"name\":\"\xBF\"},\"tenant\":{\"name\":"
       "\"\xC0\"},\"site\":{\"name\":\"\x80\"},\"primary_ip\":{\"address\":\"1\xF8\"},\"platform\":{\"name\":\"\xF0\x90\"}}]}",
       "0||p\xEF\xBF\xBD|0,\xFE,\xEF\xBF\xBD\xFF\xED\xA0\x80,\xC1,\xF5,\xBF,\xC0,\x80,F,1\xF8,0,\xF0\x90"},
      {"a page holding the marks' range gets U+FFFD",
       "{\"results\":[{\"name\":\"\xFF\xEF\x9E\x80\\uF7FF\"}]}", "0|||0,,\xEF\xBF\xBD\xEF\x9E\x80\xEF\x9F\xBF,,,,,,F,,0,"},
      {"an escape of the marks' range alone", "{\"results\":[{\"name\":\"\xFF\\uf780\"}]}",
       "0|||0,,\xEF\xBF\xBD\xEF\x9E\x80,,,,,,F,,0,"},
  };
  // Longer than the pieces the repair works in, with sequences across
  // their edges and a long run without an ASCII byte.
  std::string long_text(65530, 'x');
  // The text starts with 65530 one-byte characters; these nine bytes come next and put the 0xFF at
  // index 65539 of the text.
  for (int i = 0; i < 3; ++i) long_text += "\xE2\x82\xAC";
  long_text += "\xFF";
  // 40000 characters of two bytes each, so 80000 bytes in a row without an ASCII one.
  for (int i = 0; i < 40000; ++i) long_text += "\xC3\xA9";
  long_text += "\xE2\x82z";
  // The expected link is made from the same text by replacing just the bad bytes, so any other
  // changed byte shows up as a difference.
  std::string repaired = long_text;
  // The first find is enough, as the other characters in the text contain no 0xFF byte.
  repaired.replace(repaired.find('\xFF'), 1, "\xEF\xBF\xBD");
  // The text ends in E2 82 z, so three from the end is the E2. The two bytes before the z become
  // two marks, not one, as in the short case above.
  repaired.replace(repaired.size() - 3, 2, "\xEF\xBF\xBD\xEF\xBF\xBD");
  cases.push_back({"long", "{\"next\":\"" + long_text + "\"}", "0|" + repaired + "|"});
  BothWays([&](const char* way) {
    ExpectDecoded(cases, way);
    // Repair does not hide what else is wrong with the body.
    GetDevices page;
    // The body has a bad byte and a wrong type at once; the repair of the first must still let the
    // second be reported with its usual text.
    const Error err = DecodePage("{\"next\":\"\xFF\",\"count\":\"1\"}", &page);
    ASSERT_TRUE(err) << way;
    EXPECT_NE(err.message().find("count: got a string, want an integer"), std::string::npos) << way << ": "
                                                                                              << err.message();
    // The kept byte reaches the file and the log as the escaper writes it.
    ASSERT_FALSE(DecodePage("{\"results\":[{\"name\":\"a\xFF" "b\"}]}", &page)) << way;
    // AppendString adds to what the string holds, quotes included, so it starts out empty.
    std::string escaped;
    json::AppendString(escaped, page.Results.at(0).Name);
    EXPECT_EQ(escaped, "\"a\\ufffdb\"") << way;
  });
}

// A body cut anywhere is reported as cut short, never as something else.
TEST(PageDecoder, EveryCutEndsTooEarly) {
  const std::string body = ReadFile(SourceDir() + "/tests/data/netbox/devices.json");
  // The fixture holds just the array of devices, so it is wrapped to make a page. The closing
  // brace is then the last byte, which means that no shorter prefix is a complete value.
  const std::string page = "{\"count\":5,\"next\":null,\"results\":" + body + "}";
  BothWays([&](const char* way) {
    // Starts at 1 because an empty body has its own error, "no JSON value", and stops before the
    // full size because the whole page decodes. The cuts in between fall inside keys, strings,
    // numbers and literals as well as between them.
    for (size_t n = 1; n < page.size(); ++n) {
      GetDevices decoded;
      const Error err = DecodePage(page.substr(0, n), &decoded);
      ASSERT_TRUE(err) << way << ", " << n;
      EXPECT_NE(err.message().find("ends too early"), std::string::npos) << way << ", " << n << ": " << err.message();
    }
  });
}

// One decoder serves every page of a list: a page larger than the buffer has
// grown to so far, then a smaller one, each decoded from its own bytes only.
TEST(PageDecoder, ReusedAcrossPagesOfEverySize) {
  // The count is in the link and in the last device's name, so a page mixed up with another shows
  // in either. For 3 the link is "n3" and the devices are d0 to d2.
  auto page_of = [](int n) {
    std::string s = "{\"next\":\"n" + std::to_string(n) + "\",\"results\":[";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "{\"name\":\"d" + std::to_string(i) + "\"}";
    return s + "]}";
  };
  PageDecoder decoder;
  size_t first_capacity = 0;
  // The order matters: 20000 makes the buffer grow after a first small page, then 3 and 0 are
  // decoded while it is far larger than they need, where bytes left from the big page would show.
  for (int n : {1, 20000, 3, 0}) {
    const std::string body = page_of(n);
    // Append adds to what the decoder already holds, so each page has to start with Clear or it
    // would follow the previous one in the same buffer.
    decoder.Clear();
    // In pieces, as the transfer hands them over.
    for (size_t i = 0; i < body.size(); i += 1000) decoder.Append(std::string_view(body).substr(i, 1000));
    // Taken once, after the first page of 39 bytes; 0 means not yet taken.
    if (first_capacity == 0) first_capacity = decoder.capacity();
    GetDevices page;
    ASSERT_FALSE(decoder.Decode(&page)) << n;
    EXPECT_EQ(page.Next, "n" + std::to_string(n));
    ASSERT_EQ(page.Results.size(), static_cast<size_t>(n));
    // Calling back() on an empty vector is undefined, and the last size is 0.
    if (n > 0) {
      EXPECT_EQ(page.Results.back().Name, "d" + std::to_string(n - 1));
    }
  }
  // Checked after the two small pages, so it shows both that the buffer grew and that Clear keeps
  // its memory. The page of 20000 devices is about 349,000 bytes against 39 for the first, which
  // leaves ample room for the factor of 100.
  EXPECT_GT(decoder.capacity(), first_capacity * 100);
  // An empty body after a large one is no page, not the old page again.
  decoder.Clear();
  GetDevices page;
  // Nothing is appended after the Clear, so the decoder must go by the current length, not by the
  // old bytes its buffer may still hold, and report the same error as for an empty body.
  const Error err = decoder.Decode(&page);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no JSON value"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace sdsync::netbox
