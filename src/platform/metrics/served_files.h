// Files served by name over HTTP straight from where they lie, without a
// copy in memory, while a writer rewrites them in place: a read never
// returns bytes of two contents. The writer says when a rewrite begins and
// ends; a request that comes during one waits for its end, and a response
// under way when one begins is cut off (the client sees a short body, never
// a mix).
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace sdsync::metrics {

class ServedFiles {
 public:
  struct Slot;

  // One request's view of a file, from Open until the response is done.
  struct View {
    int status = 0;      // 200, 404 or 503
    std::string reason;  // one line, with 404 and 503
    int fd = -1;         // 200 with a body to read: the open file (the caller closes it)
    uint64_t size = 0;
    bool empty = false;  // the file holds no group: the body is "[]"
    std::string etag;    // with 200, quoted
    std::shared_ptr<Slot> slot;
    uint64_t generation = 0;
  };

  // key: one text for every spelling of a file's path (default: the path
  // itself), so a rewrite told under another spelling is fenced too.
  // REQUIRES: wait is short (a request holds the endpoint's thread).
  explicit ServedFiles(std::chrono::milliseconds wait = std::chrono::seconds(5),
                       std::function<std::string(const std::string&)> key = nullptr);
  ~ServedFiles();
  ServedFiles(const ServedFiles&) = delete;
  ServedFiles& operator=(const ServedFiles&) = delete;

  // name -> path, replacing the table; a file kept keeps what is known of it.
  // serve: whether /sd/ exists at all (a reload can switch it off).
  void SetFiles(const std::map<std::string, std::string>& by_name, bool serve = true);
  bool Serving() const;
  std::vector<std::string> Names() const;

  // Around each in-place rewrite of path (a path not served: nothing).
  // written: the whole new content is in place; empty: it holds no group.
  void BeginRewrite(const std::string& path);
  void EndRewrite(const std::string& path, bool written, bool empty);

  // The file served as name, checked to hold a list of target groups (once
  // per content); waits up to the wait given for a rewrite in progress.
  View Open(const std::string& name);
  // Up to max bytes at pos of view's content; -1 once the file was
  // rewritten after Open or a read failed.
  ssize_t Read(const View& view, uint64_t pos, char* buf, size_t max);

 private:
  enum class Step { kDone, kAgain };
  Step Attempt(View& view);
  std::string Key(const std::string& path) const;
  std::shared_ptr<Slot> Find(const std::string& path) const;
  const std::chrono::milliseconds wait_;
  const std::function<std::string(const std::string&)> key_;
  mutable std::mutex mu_;  // guards the tables, not the slots
  std::map<std::string, std::shared_ptr<Slot>> names_;  // name -> its file's state
  bool serving_ = true;
  std::map<std::string, std::shared_ptr<Slot>> slots_;  // key -> the same, once per file
};

}  // namespace sdsync::metrics
