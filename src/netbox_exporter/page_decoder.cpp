// NetBox page decoding on RapidJSON's SAX reader: exact JSON types, keys
// matched without regard to case, unknown members skipped, null leaves a
// field alone. The handler keeps no key text, so keys cost no allocation.
#include "netbox_exporter/page_decoder.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <limits>

#include "platform/json/fold.h"

namespace sdsync {

bool BodyPipe::Push(std::string_view piece) {
  std::unique_lock lock(mu_);
  if (!abandoned_ && queue_.size() >= kMaxQueued) {
    ++producer_waiting_;
    cv_.wait(lock, [&] { return abandoned_ || queue_.size() <= kMaxQueued / 2; });
    --producer_waiting_;
  }
  if (abandoned_) return false;
  std::string buf;
  if (!spare_.empty()) {
    buf = std::move(spare_.back());
    spare_.pop_back();
  }
  buf.assign(piece.data(), piece.size());
  queue_.push_back(std::move(buf));
  // Wake-ups cost a system call each; only a waiting side gets one.
  if (consumer_waiting_ > 0) cv_.notify_all();
  return true;
}

void BodyPipe::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool BodyPipe::Next(std::string_view* piece) {
  std::unique_lock lock(mu_);
  if (current_.capacity() > 0) spare_.push_back(std::move(current_));
  current_ = std::string();
  if (queue_.empty() && !closed_) {
    ++consumer_waiting_;
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    --consumer_waiting_;
  }
  if (queue_.empty()) return false;
  current_ = std::move(queue_.front());
  queue_.pop_front();
  // A full queue wakes its producer only once half of it is drained.
  if (producer_waiting_ > 0 && queue_.size() <= kMaxQueued / 2) cv_.notify_all();
  *piece = current_;
  return true;
}

void BodyPipe::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  queue_.clear();
  cv_.notify_all();
}

namespace {

// What the value after the current key goes into.
enum class Want : uint8_t { kNone, kSkip, kString, kInt, kBool, kFamily, kResults, kObject };
// The kind of object (or the results array) being filled.
enum class Obj : uint8_t { kPage, kResults, kDevice, kDeviceType, kName, kPrimaryIp, kFamily, kCustomFields };

constexpr int kMaxSkipDepth = 1000;

const char* TypeName(Want w) {
  switch (w) {
    case Want::kString: return "a string";
    case Want::kInt: return "an integer";
    case Want::kBool: return "a boolean";
    case Want::kFamily: return "an integer or an object";
    case Want::kResults: return "an array";
    default: return "an object";
  }
}

// Folds the first character of a key to lower-case ASCII (0 when it cannot
// match any of ours).
inline char FirstFolded(const char* s, size_t n) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
  if (n >= 2 && c == 0xC5 && static_cast<unsigned char>(s[1]) == 0xBF) return 's';
  if (n >= 3 && c == 0xE2) return 'k';
  return 0;
}

class PageHandler {
 public:
  explicit PageHandler(GetDevices* page) : page_(page) {}

  const std::string& error() const { return error_; }

  bool Null() {
    if (skip_ > 0) return true;
    if (want_ == Want::kNone && depth_ == 0) return true;  // a null page
    if (want_ == Want::kNone && Top_().obj == Obj::kResults) {
      page_->Results.emplace_back();
      return true;
    }
    want_ = Want::kNone;
    return true;
  }
  bool Bool(bool b) {
    if (Scalar()) return true;
    if (want_ != Want::kBool) return TypeError("a boolean");
    *static_cast<bool*>(target_) = b;
    want_ = Want::kNone;
    return true;
  }
  bool Int(int i) { return Integer(i); }
  bool Uint(unsigned u) { return Integer(u); }
  bool Int64(int64_t i) { return Integer(i); }
  bool Uint64(uint64_t u) {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (Scalar()) return true;
      return want_ == Want::kInt || want_ == Want::kFamily ? Fail(Path() + ": integer out of range")
                                                           : TypeError("a number");
    }
    return Integer(static_cast<int64_t>(u));
  }
  bool Double(double) {
    if (Scalar()) return true;
    if (want_ == Want::kInt || want_ == Want::kFamily) return Fail(Path() + ": number is not an integer");
    return TypeError("a number");
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Fail("unexpected raw number"); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (Scalar()) return true;
    if (want_ != Want::kString) return TypeError("a string");
    static_cast<std::string*>(target_)->assign(s, n);
    want_ = Want::kNone;
    return true;
  }
  bool StartObject() {
    if (Skipping()) return SkipContainer();
    if (depth_ == 0 && want_ == Want::kNone) return Push(Obj::kPage, page_);
    if (want_ == Want::kNone && Top_().obj == Obj::kResults) {
      page_->Results.emplace_back();
      return Push(Obj::kDevice, &page_->Results.back());
    }
    if (want_ == Want::kObject) return Push(object_, target_);
    if (want_ == Want::kFamily) return Push(Obj::kFamily, target_);
    return TypeError("an object");
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skip_ > 0) return true;
    Match(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    if (skip_ > 0) return EndSkipped();
    --depth_;
    want_ = Want::kNone;
    return true;
  }
  bool StartArray() {
    if (Skipping()) return SkipContainer();
    if (want_ == Want::kResults) {
      page_->Results.clear();
      return Push(Obj::kResults, nullptr);
    }
    if (depth_ == 0 && want_ == Want::kNone) return Fail("the page is an array, not an object");
    return TypeError("an array");
  }
  bool EndArray(rapidjson::SizeType) {
    if (skip_ > 0) return EndSkipped();
    --depth_;
    want_ = Want::kNone;
    return true;
  }

 private:
  struct Frame {
    Obj obj;
    void* target;
  };

  const Frame& Top_() const { return stack_[depth_ - 1]; }

  bool Push(Obj obj, void* target) {
    if (depth_ == kStack) return Fail("nesting too deep");
    stack_[depth_++] = Frame{obj, target};
    want_ = Want::kNone;
    return true;
  }

  // A scalar where the value is skipped, or at the top.
  bool Scalar() {
    if (skip_ > 0) return true;
    if (want_ == Want::kSkip) {
      want_ = Want::kNone;
      return true;
    }
    return false;
  }

  bool Skipping() const { return skip_ > 0 || want_ == Want::kSkip; }
  bool SkipContainer() {
    if (++skip_ > kMaxSkipDepth) return Fail("nesting too deep");
    want_ = Want::kNone;
    return true;
  }

  bool EndSkipped() {
    --skip_;
    return true;
  }

  template <class T>
  bool Integer(T v) {
    if (Scalar()) return true;
    if (want_ == Want::kInt || want_ == Want::kFamily) {
      *static_cast<int64_t*>(target_) = static_cast<int64_t>(v);
      want_ = Want::kNone;
      return true;
    }
    return TypeError("a number");
  }

  bool TypeError(const char* got) {
    if (want_ == Want::kNone) {
      if (depth_ == 0) return Fail(std::string("the page is ") + got + ", not an object");
      return Fail(Path() + ": got " + got + ", want an object");
    }
    return Fail(Path() + ": got " + got + ", want " + TypeName(want_));
  }

  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Where the failing value sits, as a readable path.
  std::string Path() const {
    std::string p;
    for (int i = 0; i < depth_; ++i) {
      if (stack_[i].obj == Obj::kResults) {
        // While the array itself is innermost, the failing value is the next element.
        const size_t n = page_->Results.size();
        p += "results[" + std::to_string(i == depth_ - 1 ? n : (n == 0 ? 0 : n - 1)) + "]";
      } else if (i > 0 && stack_[i - 1].obj != Obj::kResults && stack_[i].obj != Obj::kPage) {
        p += ".";
        p += ObjName(stack_[i].obj, i);
      }
    }
    if (want_ != Want::kNone && field_ != nullptr) {
      if (!p.empty()) p += ".";
      p += field_;
    }
    return p.empty() ? "page" : p;
  }

  const char* ObjName(Obj obj, int i) const {
    switch (obj) {
      case Obj::kDeviceType: return "device_type";
      case Obj::kPrimaryIp: return "primary_ip";
      case Obj::kFamily: return "family";
      case Obj::kCustomFields: return "custom_fields";
      case Obj::kName: return names_[i];
      default: return "";
    }
  }

  void Set(Want want, void* target, const char* field) {
    want_ = want;
    target_ = target;
    field_ = field;
  }
  void SetObject(Obj obj, void* target, const char* field) {
    want_ = Want::kObject;
    object_ = obj;
    target_ = target;
    field_ = field;
    if (obj == Obj::kName && depth_ < kStack) names_[depth_] = field;
  }

  static bool Is(const char* s, size_t n, std::string_view key) {
    return json::EqualFoldAscii(std::string_view(s, n), key);
  }

  void Match(const char* s, size_t n) {
    want_ = Want::kSkip;
    if (n == 0) return;
    const Frame& f = Top_();
    const char c = FirstFolded(s, n);
    switch (f.obj) {
      case Obj::kPage: {
        auto* p = static_cast<GetDevices*>(f.target);
        if (c == 'r' && Is(s, n, "results")) Set(Want::kResults, nullptr, "results");
        else if (c == 'n' && Is(s, n, "next")) Set(Want::kString, &p->Next, "next");
        else if (c == 'c' && Is(s, n, "count")) Set(Want::kInt, &p->Count, "count");
        else if (c == 'p' && Is(s, n, "previous")) Set(Want::kString, &p->Previous, "previous");
        return;
      }
      case Obj::kDevice: {
        auto* d = static_cast<Device*>(f.target);
        switch (c) {
          case 'i':
            if (Is(s, n, "id")) Set(Want::kInt, &d->Id, "id");
            return;
          case 'u':
            if (Is(s, n, "url")) Set(Want::kString, &d->Url, "url");
            return;
          case 'n':
            if (Is(s, n, "name")) Set(Want::kString, &d->Name, "name");
            return;
          case 'd':
            if (Is(s, n, "device_type")) SetObject(Obj::kDeviceType, &d->Type, "device_type");
            return;
          case 'r':
            if (Is(s, n, "role")) SetObject(Obj::kName, &d->Role.Name, "role");
            return;
          case 't':
            if (Is(s, n, "tenant")) SetObject(Obj::kName, &d->Tenant.Name, "tenant");
            return;
          case 's':
            if (Is(s, n, "site")) SetObject(Obj::kName, &d->Site.Name, "site");
            return;
          case 'c':
            if (Is(s, n, "custom_fields")) SetObject(Obj::kCustomFields, &d->CustomFields, "custom_fields");
            return;
          case 'p':
            if (Is(s, n, "primary_ip")) SetObject(Obj::kPrimaryIp, &d->PrimaryIp, "primary_ip");
            else if (Is(s, n, "platform")) SetObject(Obj::kName, &d->Platform.Name, "platform");
            return;
          default:
            return;
        }
      }
      case Obj::kDeviceType: {
        auto* t = static_cast<DeviceType*>(f.target);
        if (c == 'm' && Is(s, n, "model")) Set(Want::kString, &t->Model, "model");
        else if (c == 'm' && Is(s, n, "manufacturer"))
          SetObject(Obj::kName, &t->Manufacturer.Name, "manufacturer");
        return;
      }
      case Obj::kName:
        if (c == 'n' && Is(s, n, "name")) Set(Want::kString, f.target, "name");
        return;
      case Obj::kPrimaryIp: {
        auto* ip = static_cast<PrimaryIp*>(f.target);
        if (c == 'a' && Is(s, n, "address")) Set(Want::kString, &ip->Ip, "address");
        else if (c == 'f' && Is(s, n, "family")) Set(Want::kFamily, &ip->Family, "family");
        return;
      }
      case Obj::kFamily:
        if (c == 'v' && Is(s, n, "value")) Set(Want::kInt, f.target, "value");
        return;
      case Obj::kCustomFields:
        if (c == 'a' && Is(s, n, "alerts")) Set(Want::kBool, &static_cast<CustomFields*>(f.target)->Alerts, "Alerts");
        return;
      case Obj::kResults:
        return;
    }
  }

  static constexpr int kStack = 8;
  GetDevices* page_;
  Frame stack_[kStack]{};
  const char* names_[kStack]{};
  int depth_ = 0;
  int skip_ = 0;
  Want want_ = Want::kNone;
  Obj object_ = Obj::kPage;
  void* target_ = nullptr;
  const char* field_ = nullptr;
  std::string error_;
};

// A RapidJSON input stream over the pieces of a BodyPipe.
class PipeStream {
 public:
  typedef char Ch;
  explicit PipeStream(BodyPipe& pipe) : pipe_(&pipe) {}

  Ch Peek() {
    if (cur_ == end_ && !Refill()) return '\0';
    return *cur_;
  }
  Ch Take() {
    if (cur_ == end_ && !Refill()) return '\0';
    return *cur_++;
  }
  size_t Tell() const { return consumed_ + static_cast<size_t>(cur_ - begin_); }
  bool AtEnd() { return cur_ == end_ && !Refill(); }

  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  bool Refill() {
    if (eof_) return false;
    std::string_view piece;
    do {
      consumed_ += static_cast<size_t>(end_ - begin_);
      begin_ = cur_ = end_ = nullptr;
      if (!pipe_->Next(&piece)) {
        eof_ = true;
        return false;
      }
      begin_ = cur_ = piece.data();
      end_ = piece.data() + piece.size();
    } while (begin_ == end_);
    return true;
  }

  BodyPipe* pipe_;
  const char* begin_ = nullptr;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  size_t consumed_ = 0;
  bool eof_ = false;
};

// A stream over memory that tells a real NUL byte from the end.
class MemoryStream {
 public:
  typedef char Ch;
  explicit MemoryStream(std::string_view s) : begin_(s.data()), cur_(s.data()), end_(s.data() + s.size()) {}
  Ch Peek() const { return cur_ == end_ ? '\0' : *cur_; }
  Ch Take() { return cur_ == end_ ? '\0' : *cur_++; }
  size_t Tell() const { return static_cast<size_t>(cur_ - begin_); }
  bool AtEnd() const { return cur_ == end_; }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  const char* begin_;
  const char* cur_;
  const char* end_;
};

}  // namespace
}  // namespace sdsync

// Both streams are small and copyable: the reader keeps a local copy, so the
// position stays in registers while it scans.
namespace rapidjson {
template <>
struct StreamTraits<sdsync::PipeStream> {
  enum { copyOptimization = 1 };
};
template <>
struct StreamTraits<sdsync::MemoryStream> {
  enum { copyOptimization = 1 };
};
}  // namespace rapidjson

namespace sdsync {
namespace {

std::string SyntaxText(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty: return "no JSON value in the body";
    case rapidjson::kParseErrorObjectMissName: return "missing a name for an object member";
    case rapidjson::kParseErrorObjectMissColon: return "missing a colon after a name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket: return "missing a comma or '}' after an object member";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket: return "missing a comma or ']' after an array element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: return "bad hexadecimal digit in \\u escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid: return "bad surrogate pair in string";
    case rapidjson::kParseErrorStringEscapeInvalid: return "bad escape or control character in string";
    case rapidjson::kParseErrorStringMissQuotationMark: return "unterminated string";
    case rapidjson::kParseErrorNumberTooBig: return "number too big";
    case rapidjson::kParseErrorNumberMissFraction: return "missing fraction digits in number";
    case rapidjson::kParseErrorNumberMissExponent: return "missing exponent digits in number";
    default: return "not JSON";
  }
}

template <class Stream>
Error Decode(Stream& stream, GetDevices* page) {
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag;
  PageHandler handler(page);
  rapidjson::Reader reader;
  const rapidjson::ParseResult r = reader.Parse<kFlags>(stream, handler);
  std::string why;
  size_t at = r.Offset();
  if (r.IsError()) {
    if (r.Code() == rapidjson::kParseErrorTermination) {
      why = handler.error();
      at = stream.Tell();
    } else if (stream.AtEnd() && r.Code() != rapidjson::kParseErrorDocumentEmpty) {
      why = "the body ends too early";
    } else {
      why = SyntaxText(r.Code());
    }
  } else {
    while (!stream.AtEnd()) {
      const char c = stream.Peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        why = "more than white space after the value";
        at = stream.Tell();
        break;
      }
      stream.Take();
    }
  }
  if (why.empty()) return Error();
  *page = GetDevices();
  return Error("cannot decode page at byte " + std::to_string(at) + ": " + why);
}

}  // namespace

Error DecodePage(std::string_view body, GetDevices* page) {
  MemoryStream stream(body);
  return Decode(stream, page);
}

Error DecodePageFrom(BodyPipe& pipe, GetDevices* page) {
  PipeStream stream(pipe);
  Error err = Decode(stream, page);
  pipe.Abandon();
  return err;
}

}  // namespace sdsync
