// Each served path has a slot: a generation that every rewrite moves on,
// the count of reads in progress (a rewrite waits for them, each is one
// pread), and what is known of the content on disk, keyed by the file's
// identity (device, inode, size, modification time), so a content is
// checked once, and one changed behind our back (or cut short by a failed
// write) is checked again before it is served.
#include "platform/metrics/served_files.h"

#include <fcntl.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <optional>

#include "platform/status/status.h"

namespace sdsync::metrics {
namespace {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Identity&) const = default;
};

Identity Of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void AppendHex(std::string& out, uint64_t v) {
  char digits[16];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v, 16).ptr);
}

// Quoted; the same content on disk has the same tag, also across restarts.
// same_identity: how often one of our rewrites left the identity as it was
// (the same size within one tick of the file system's clock), which the tag
// must still tell apart.
std::string Etag(const Identity& id, uint64_t same_identity) {
  std::string tag(1, '"');
  AppendHex(tag, static_cast<uint64_t>(id.ino));
  tag.push_back('-');
  AppendHex(tag, static_cast<uint64_t>(id.size));
  tag.push_back('-');
  AppendHex(tag, static_cast<uint64_t>(id.mtime_ns));
  if (same_identity > 0) {
    tag.push_back('-');
    AppendHex(tag, same_identity);
  }
  tag.push_back('"');
  return tag;
}

// The shape Prometheus reads: a list (or null) of objects whose "targets"
// is a list of texts and whose "labels" maps texts to texts. Nothing nests
// deeper, so a deeper document is refused at once.
class GroupsCheck : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, GroupsCheck> {
 public:
  bool empty = false;
  std::string why;

  bool Null() {
    if (depth_ != 0) return Scalar();
    empty = true;
    return true;
  }
  bool Default() { return Scalar(); }
  bool String(const char*, rapidjson::SizeType, bool) {
    if (depth_ == 3 && (in_ == kTargets || in_ == kLabels)) return true;
    return Scalar();
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 2) key_.assign(s, n);
    return true;
  }
  bool StartArray() {
    if (depth_ == 0) return Enter();
    if (depth_ == 2) return Open(key_ == "targets" ? kTargets : kOther);
    return Fail(depth_ == 1 ? "a group is not an object" : "nested too deep");
  }
  bool StartObject() {
    if (depth_ == 1) return Enter();
    if (depth_ == 2) return Open(key_ == "labels" ? kLabels : kOther);
    return Fail(depth_ == 0 ? "not a list" : "nested too deep");
  }
  bool EndArray(rapidjson::SizeType) { return Leave(); }
  bool EndObject(rapidjson::SizeType) { return Leave(); }

 private:
  enum In { kTargets, kLabels, kOther };
  bool Enter() {
    ++depth_;
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  bool Open(In in) {
    if ((in == kTargets) != (key_ == "targets") || (in == kLabels) != (key_ == "labels")) {
      return Fail(key_ + " has the wrong type");
    }
    in_ = in;
    return Enter();
  }
  bool Scalar() {
    if (depth_ == 0) return Fail("not a list");
    if (depth_ == 1) return Fail("a group is not an object");
    if (depth_ == 2 && (key_ == "targets" || key_ == "labels")) return Fail(key_ + " has the wrong type");
    if (depth_ == 3 && in_ == kTargets) return Fail("a target is not a text");
    if (depth_ == 3 && in_ == kLabels) return Fail("a label value is not a text");
    return true;
  }
  bool Fail(std::string w) {
    why = std::move(w);
    return false;
  }
  int depth_ = 0;
  In in_ = kOther;
  std::string key_;
};

}  // namespace

struct ServedFiles::Slot {
  explicit Slot(std::string p) : path(std::move(p)) {}
  const std::string path;
  std::mutex mu;
  std::condition_variable changed;
  bool writing = false;
  uint64_t generation = 0;
  int reads = 0;
  // What the content of identity `known` was found to be.
  std::optional<Identity> known;
  std::string known_fault;  // empty: a list of groups
  bool known_empty = false;
  // The identity before the rewrite in progress, and how many rewrites
  // kept it (for Etag).
  std::optional<Identity> before;
  uint64_t same_identity = 0;
};

namespace {

// A RapidJSON input stream over a view, read in blocks.
class ViewStream {
 public:
  using Ch = char;
  ViewStream(ServedFiles& files, const ServedFiles::View& view) : files_(files), view_(view) {}
  Ch Peek() const {
    if (at_ == end_) Fill();
    return at_ < end_ ? buf_[at_] : '\0';
  }
  Ch Take() {
    const Ch c = Peek();
    if (at_ < end_) {
      ++at_;
      ++count_;
    }
    return c;
  }
  size_t Tell() const { return count_; }
  bool cut() const { return cut_; }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  void Fill() const {
    at_ = end_ = 0;
    if (cut_ || offset_ >= view_.size) return;
    const ssize_t n = files_.Read(view_, offset_, buf_, sizeof buf_);
    if (n <= 0) {
      cut_ = n < 0;
      return;
    }
    end_ = static_cast<size_t>(n);
    offset_ += end_;
  }
  ServedFiles& files_;
  const ServedFiles::View& view_;
  mutable char buf_[64 * 1024];
  mutable size_t at_ = 0, end_ = 0;
  mutable uint64_t offset_ = 0;
  mutable bool cut_ = false;
  size_t count_ = 0;
};

}  // namespace

ServedFiles::ServedFiles(std::chrono::milliseconds wait, std::function<std::string(const std::string&)> key)
    : wait_(wait), key_(std::move(key)) {}
ServedFiles::~ServedFiles() = default;

std::string ServedFiles::Key(const std::string& path) const { return key_ ? key_(path) : path; }

bool ServedFiles::Serving() const {
  std::lock_guard lock(mu_);
  return serving_;
}

void ServedFiles::SetFiles(const std::map<std::string, std::string>& by_name, bool serve) {
  std::map<std::string, std::string> keys;
  for (const auto& entry : by_name) keys[entry.second] = Key(entry.second);
  std::lock_guard lock(mu_);
  std::map<std::string, std::shared_ptr<Slot>> slots, names;
  for (const auto& [name, path] : by_name) {
    auto& slot = slots[keys[path]];
    if (!slot) {
      auto old = slots_.find(keys[path]);
      slot = old != slots_.end() ? old->second : std::make_shared<Slot>(path);
    }
    names[name] = slot;
  }
  names_ = std::move(names);
  slots_ = std::move(slots);
  serving_ = serve;
}

std::vector<std::string> ServedFiles::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& entry : names_) names.push_back(entry.first);
  return names;
}

std::shared_ptr<ServedFiles::Slot> ServedFiles::Find(const std::string& path) const {
  const std::string key = Key(path);
  std::lock_guard lock(mu_);
  if (auto it = slots_.find(key); it != slots_.end()) return it->second;
  // A served path that is a symlink has another key once the file exists.
  for (const auto& entry : slots_) {
    if (entry.second->path == path) return entry.second;
  }
  return nullptr;
}

void ServedFiles::BeginRewrite(const std::string& path) {
  const std::shared_ptr<Slot> slot = Find(path);
  if (!slot) return;
  struct stat st;
  const bool stated = ::stat(slot->path.c_str(), &st) == 0;
  std::unique_lock lock(slot->mu);
  slot->writing = true;
  ++slot->generation;
  slot->before.reset();
  if (stated) slot->before = Of(st);
  slot->changed.wait(lock, [&] { return slot->reads == 0; });
}

void ServedFiles::EndRewrite(const std::string& path, bool written, bool empty) {
  const std::shared_ptr<Slot> slot = Find(path);
  if (!slot) return;
  struct stat st;
  const bool stated = written && ::stat(slot->path.c_str(), &st) == 0;
  std::lock_guard lock(slot->mu);
  if (stated) {
    // Our own content: known without reading it back.
    slot->known = Of(st);
    if (slot->known == slot->before) ++slot->same_identity;
    slot->known_fault.clear();
    slot->known_empty = empty;
  }
  ++slot->generation;
  slot->writing = false;
  slot->changed.notify_all();
}

ServedFiles::View ServedFiles::Open(const std::string& name) {
  View view;
  {
    std::lock_guard lock(mu_);
    auto it = names_.find(name);
    if (it == names_.end()) {
      view.status = 404;
      view.reason = "not found";
      return view;
    }
    view.slot = it->second;
  }
  // A rewrite between the steps below starts them again; a few times, as
  // rewrites of one file come one run apart.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (view.fd >= 0) ::close(view.fd);
    view.fd = -1;
    switch (Attempt(view)) {
      case Step::kDone:
        return view;
      case Step::kAgain:
        continue;
    }
  }
  if (view.fd >= 0) ::close(view.fd);
  view.fd = -1;
  view.status = 503;
  view.reason = "a write of " + view.slot->path + " is in progress";
  return view;
}

ServedFiles::Step ServedFiles::Attempt(View& view) {
  Slot& slot = *view.slot;
  view.status = 503;
  view.reason.clear();
  {
    std::unique_lock lock(slot.mu);
    if (!slot.changed.wait_for(lock, wait_, [&] { return !slot.writing; })) {
      view.reason = "a write of " + slot.path + " is in progress";
      return Step::kDone;
    }
    view.generation = slot.generation;
  }
  view.fd = ::open(slot.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (view.fd < 0) {
    view.reason = PathError("open", slot.path, errno).message();
    return Step::kDone;
  }
  struct stat st;
  if (::fstat(view.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    view.reason = "open " + slot.path + ": not a regular file";
    ::close(view.fd);
    view.fd = -1;
    return Step::kDone;
  }
  view.size = static_cast<uint64_t>(st.st_size);
  const Identity id = Of(st);
  bool checked = false;
  uint64_t same_identity = 0;
  {
    // The size and identity belong to this generation's content only if no
    // rewrite began since.
    std::lock_guard lock(slot.mu);
    if (slot.writing || slot.generation != view.generation) return Step::kAgain;
    same_identity = slot.same_identity;
    if (slot.known == id) {
      checked = true;
      view.reason = slot.known_fault;
      view.empty = slot.known_empty;
    }
  }
  if (!checked) {
    ViewStream in(*this, view);
    GroupsCheck check;
    rapidjson::Reader reader;
    const rapidjson::ParseResult ok = reader.Parse<rapidjson::kParseIterativeFlag>(in, check);
    if (in.cut()) return Step::kAgain;
    if (!ok) {
      view.reason = slot.path + " holds no list of target groups: " +
                    (check.why.empty() ? std::string(rapidjson::GetParseError_En(ok.Code())) : check.why) +
                    " (at byte " + std::to_string(ok.Offset()) + ")";
    } else if (in.Tell() != view.size) {
      view.reason = slot.path + " holds no list of target groups: a NUL byte at byte " + std::to_string(in.Tell());
    }
    view.empty = check.empty;
    std::lock_guard lock(slot.mu);
    if (slot.generation == view.generation) {
      slot.known = id;
      slot.known_fault = view.reason;
      slot.known_empty = view.empty;
    }
  }
  if (!view.reason.empty()) {
    ::close(view.fd);
    view.fd = -1;
    return Step::kDone;
  }
  view.status = 200;
  view.etag = Etag(id, same_identity);
  return Step::kDone;
}

ssize_t ServedFiles::Read(const View& view, uint64_t pos, char* buf, size_t max) {
  Slot& slot = *view.slot;
  {
    std::lock_guard lock(slot.mu);
    if (slot.writing || slot.generation != view.generation) return -1;
    ++slot.reads;
  }
  ssize_t n;
  do {
    n = ::pread(view.fd, buf, max, static_cast<off_t>(pos));
  } while (n < 0 && errno == EINTR);
  std::lock_guard lock(slot.mu);
  if (--slot.reads == 0) slot.changed.notify_all();
  return n < 0 ? -1 : n;
}

}  // namespace sdsync::metrics
