// /sd/ on the endpoint: what each kind of file on disk answers, and a file
// rewritten in place (as the target writer does) while clients read it:
// every whole answer is one content or the other, never a mix.
#include "platform/metrics/served_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/metrics/endpoint.h"
#include "tests/support/support.h"

namespace sdsync::metrics {
namespace {

using testing::Response;
using testing::Send;

const char kGroups[] = "[\n  {\n    \"labels\": {\n      \"name\": \"a\"\n    },\n    \"targets\": [\n      \"192.0.2.1:9100\"\n    ]\n  }\n]";

// Rewrites path in place, as the target writer does, between the hooks.
void Rewrite(ServedFiles& files, const std::string& path, const std::string& content, bool empty = false) {
  files.BeginRewrite(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(content.size())), 0);
  ::close(fd);
  files.EndRewrite(path, true, empty);
}

std::string Header(const Response& r, const std::string& name) {
  const size_t at = r.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 4;
  return r.head.substr(from, r.head.find("\r\n", from) - from);
}

class ServedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_.SetFiles({{"good.json", dir_.File("good.json")},
                     {"null.json", dir_.File("null.json")},
                     {"broken.json", dir_.File("broken.json")},
                     {"deep.json", dir_.File("deep.json")},
                     {"nul.json", dir_.File("nul.json")},
                     {"object.json", dir_.File("object.json")},
                     {"missing.json", dir_.File("missing.json")}});
    testing::WriteFile(dir_.File("good.json"), kGroups);
    testing::WriteFile(dir_.File("null.json"), "null");
    testing::WriteFile(dir_.File("broken.json"), std::string(kGroups).substr(0, 40));
    testing::WriteFile(dir_.File("deep.json"), "[" + std::string(100000, '[') );
    testing::WriteFile(dir_.File("nul.json"), std::string("[]\0[", 4));
    testing::WriteFile(dir_.File("object.json"), "{\"targets\": []}");
    EndpointOptions o;
    o.address = "127.0.0.1:0";
    o.files = &files_;
    auto e = Endpoint::Start(std::move(o));
    ASSERT_TRUE(e.ok()) << e.error.message();
    endpoint_ = std::move(e.value);
  }
  Response Get(const std::string& path, const std::string& extra = "", const char* method = "GET") {
    return Send(endpoint_->port(),
                std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n");
  }
  testing::TempDir dir_;
  ServedFiles files_{std::chrono::milliseconds(200)};
  std::unique_ptr<Endpoint> endpoint_;
};

TEST_F(ServedFilesTest, FilesOnDiskBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"a list", "/sd/good.json", 200, kGroups},
      {"null is the empty list", "/sd/null.json", 200, "[]"},
      {"cut short", "/sd/broken.json", 503,
       dir_.File("broken.json") + " holds no list of target groups: Missing a comma or '}' after an object member. (at byte 40)"},
      {"nested past a group", "/sd/deep.json", 503,
       dir_.File("deep.json") + " holds no list of target groups: a group is not an object (at byte 1)"},
      {"a NUL after the list", "/sd/nul.json", 503,
       dir_.File("nul.json") + " holds no list of target groups: a NUL byte at byte 2"},
      {"not a list", "/sd/object.json", 503,
       dir_.File("object.json") + " holds no list of target groups: not a list (at byte 0)"},
      {"no file", "/sd/missing.json", 503, "open " + dir_.File("missing.json") + ": no such file or directory"},
      {"not served", "/sd/other.json", 404, "not found"},
      {"a NUL in the name", "/sd/good.json%00x", 404, "not found"},
      {"the names", "/sd/",
       200, "[\"broken.json\",\"deep.json\",\"good.json\",\"missing.json\",\"nul.json\",\"null.json\",\"object.json\"]"},
  };
  for (const Case& c : cases) {
    const Response r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    EXPECT_EQ(r.body, c.body) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(Header(r, "Content-Type"), "application/json; charset=utf-8") << c.name;
    }
  }
}

TEST_F(ServedFilesTest, HeadAndEtag) {
  const Response full = Get("/sd/good.json");
  ASSERT_EQ(full.status, 200);
  const std::string etag = Header(full, "ETag");
  ASSERT_FALSE(etag.empty()) << full.head;
  const Response head = Get("/sd/good.json", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Header(head, "Content-Length"), std::to_string(sizeof kGroups - 1));
  EXPECT_EQ(Header(head, "ETag"), etag);

  const Response same = Get("/sd/good.json", "If-None-Match: \"x\", W/" + etag + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(Get("/sd/good.json", "If-None-Match: \"other\"\r\n").status, 200);
  // A new content has a new tag.
  Rewrite(files_, dir_.File("good.json"), "[]");
  const Response changed = Get("/sd/good.json", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "[]");
  EXPECT_NE(Header(changed, "ETag"), etag);
}

// A rewrite of the same size within one tick of the file system's clock
// (forced here) leaves inode, size and time as they were; the tag must
// change all the same, or a client would keep the old content.
TEST_F(ServedFilesTest, SameSizeRewriteWithinOneTickHasANewTag) {
  const std::string path = dir_.File("good.json");
  const std::string etag = Header(Get("/sd/good.json"), "ETag");
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string other = kGroups;
  other.replace(other.find("\"a\""), 3, "\"b\"");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  files_.BeginRewrite(path);
  testing::WriteFile(path, other);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  files_.EndRewrite(path, true, false);
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  const Response r = Get("/sd/good.json", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, other);
  EXPECT_NE(Header(r, "ETag"), etag);
  // A later different identity still gets a tag of its own, and keeps it.
  Rewrite(files_, path, "[]");
  const std::string last = Header(Get("/sd/good.json"), "ETag");
  EXPECT_NE(last, Header(r, "ETag"));
  EXPECT_EQ(Get("/sd/good.json", "If-None-Match: " + last + "\r\n").status, 304);
}

TEST_F(ServedFilesTest, AfterWritesTheLastCompleteOneIsServed) {
  const std::string path = dir_.File("good.json");
  // Our own write of no group: "[]" without reading the file back.
  Rewrite(files_, path, "null", true);
  EXPECT_EQ(Get("/sd/good.json").body, "[]");
  Rewrite(files_, path, kGroups);
  EXPECT_EQ(Get("/sd/good.json").body, kGroups);

  // A write that failed before touching the file: the old content stays.
  files_.BeginRewrite(path);
  files_.EndRewrite(path, false, false);
  EXPECT_EQ(Get("/sd/good.json").body, kGroups);

  // A write that failed halfway: nothing good to say.
  files_.BeginRewrite(path);
  testing::WriteFile(path, std::string(kGroups).substr(0, 30));
  files_.EndRewrite(path, false, false);
  EXPECT_EQ(Get("/sd/good.json").status, 503);

  // A request during a write waits for its end and gets the new content.
  files_.BeginRewrite(path);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::WriteFile(path, "[{\"targets\": [\"192.0.2.9:1\"]}]");
    files_.EndRewrite(path, true, false);
  });
  const Response during = Get("/sd/good.json");
  writer.join();
  EXPECT_EQ(during.status, 200);
  EXPECT_EQ(during.body, "[{\"targets\": [\"192.0.2.9:1\"]}]");

  // A write that outlasts the wait: 503, and the endpoint goes on.
  files_.BeginRewrite(path);
  const Response stuck = Get("/sd/good.json");
  EXPECT_EQ(stuck.status, 503);
  EXPECT_EQ(stuck.body, "a write of " + path + " is in progress");
  EXPECT_EQ(Get("/healthz").status, 200);
  files_.EndRewrite(path, false, false);
}

// A rewrite told under another spelling of the path is fenced all the same.
TEST(ServedFiles, RewritesUnderAnotherSpellingAreFencedByTheKey) {
  testing::TempDir dir;
  const std::string path = dir.File("x.json"), other = dir.path() + "//x.json";
  testing::WriteFile(path, "[]");
  ServedFiles files(std::chrono::milliseconds(100), [](const std::string& p) {
    std::string key = p;
    for (size_t at; (at = key.find("//")) != std::string::npos;) key.erase(at, 1);
    return key;
  });
  files.SetFiles({{"x.json", path}});
  EndpointOptions o;
  o.address = "127.0.0.1:0";
  o.files = &files;
  auto e = Endpoint::Start(std::move(o));
  ASSERT_TRUE(e.ok()) << e.error.message();
  files.BeginRewrite(other);
  const Response during = Send(e.value->port(), testing::HttpRequest("GET", "/sd/x.json"));
  EXPECT_EQ(during.status, 503);
  EXPECT_EQ(during.body, "a write of " + path + " is in progress");
  testing::WriteFile(path, kGroups);
  files.EndRewrite(other, true, false);
  EXPECT_EQ(Send(e.value->port(), testing::HttpRequest("GET", "/sd/x.json")).body, kGroups);
}

TEST_F(ServedFilesTest, ReadersDuringRewritesNeverSeeAMix) {
  const std::string path = dir_.File("good.json");
  // Two contents of different sizes, large enough to take many reads.
  std::string a = "[", b = "[";
  for (int i = 0; i < 20000; ++i) {
    a += std::string(i ? "," : "") + "{\"targets\":[\"192.0.2.1:" + std::to_string(i % 65536) + "\"]}";
    if (i < 15000) b += std::string(i ? "," : "") + "{\"labels\":{\"k\":\"v\"},\"targets\":[\"198.51.100.7:1\"]}";
  }
  a += "]";
  b += "]";
  Rewrite(files_, path, a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200 && !done; ++i) {
      Rewrite(files_, path, i % 2 ? a : b);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
  });
  int whole_a = 0, whole_b = 0, cut = 0;
  for (int i = 0; i < 400 && !done; ++i) {
    const Response r = Get("/sd/good.json");
    if (r.status != 200) {
      ADD_FAILURE() << r.status << " " << r.body;
      break;
    }
    const std::string length = Header(r, "Content-Length");
    if (r.body.size() != std::stoul(length)) {
      ++cut;  // cut off under way: a client sees a short body, never a mix
      continue;
    }
    if (r.body == a) {
      ++whole_a;
    } else if (r.body == b) {
      ++whole_b;
    } else {
      ADD_FAILURE() << "a body that is neither content, " << r.body.size() << " bytes";
      break;
    }
  }
  done = true;
  writer.join();
  EXPECT_GT(whole_a + whole_b, 0) << "cut " << cut;
  RecordProperty("whole_a", whole_a);
  RecordProperty("whole_b", whole_b);
  RecordProperty("cut", cut);
}

}  // namespace
}  // namespace sdsync::metrics
