// JSON inventory decoding: the first JSON value of the text, an object of
// device groups, decoded member by member while it is read, so the text is
// never held whole.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include "platform/json/fold.h"
#include "platform/log/log.h"
#include "s3exporter/decode.h"
#include "s3exporter/decode_records.h"
#include "s3exporter/parse_error.h"

namespace sdsync::s3 {

namespace {

using rapidjson::SizeType;

enum class Kind { kNull, kBoolean, kNumber, kString, kObject, kList };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBoolean: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kObject: return "object";
    case Kind::kList: return "list";
  }
  return "value";
}

// Group names are free text; a fault names at most this much of one.
std::string GroupText(std::string_view name) {
  constexpr size_t kMax = 64;
  std::string s = "group \"";
  s.append(name.substr(0, kMax));
  if (name.size() > kMax) s += "...";
  return s + "\"";
}

// Decodes one member's value as a device list from its SAX events. Faults
// never stop the decoding; the first one is kept.
class MemberDecoder {
 public:
  MemberDecoder() = default;
  MemberDecoder(RecordBlocks* devices, size_t start, std::string* fault, std::string_view group)
      : devices_(devices), start_(start), fault_(fault), group_(group) {}

  bool Null() { return Scalar(Kind::kNull, {}); }
  bool Bool(bool) { return Scalar(Kind::kBoolean, {}); }
  bool Int(int) { return Scalar(Kind::kNumber, {}); }
  bool Uint(unsigned) { return Scalar(Kind::kNumber, {}); }
  bool Int64(int64_t) { return Scalar(Kind::kNumber, {}); }
  bool Uint64(uint64_t) { return Scalar(Kind::kNumber, {}); }
  bool Double(double) { return Scalar(Kind::kNumber, {}); }
  bool RawNumber(const char*, SizeType, bool) { return Scalar(Kind::kNumber, {}); }
  bool String(const char* s, SizeType n, bool) { return Scalar(Kind::kString, std::string_view(s, n)); }
  bool StartObject() { return Start(Kind::kObject); }
  bool EndObject(SizeType) { return End(); }
  bool StartArray() { return Start(Kind::kList); }
  bool EndArray(SizeType) { return End(); }

  bool Key(const char* s, SizeType n, bool) {
    if (skip_ == 0 && level_ == kInDevice) field_ = MatchField(std::string_view(s, n));
    return true;
  }

 private:
  enum Level { kValue, kInList, kInDevice };
  static constexpr const char* kKeys[4] = {"ip", "name", "zone", "notificationtype"};

  // Exact spelling first, then without regard to case.
  int MatchField(std::string_view name) const {
    for (int i = 0; i < 4; ++i)
      if (name == kKeys[i]) return i;
    for (int i = 0; i < 4; ++i)
      if (json::EqualFoldKey(name, kKeys[i])) return i;
    return -1;
  }

  text::CompactText& Field(int i) {
    Labels& d = *device_;
    text::CompactText* fields[] = {&d.IP, &d.Name, &d.Zone, &d.NotificationType};
    return *fields[i];
  }

  void Fault(std::string text) {
    if (fault_->empty()) *fault_ = std::move(text);
  }

  std::string DeviceText() const { return "device " + std::to_string(devices_->size() - start_) + " of " + GroupText(group_); }

  bool Scalar(Kind kind, std::string_view text) {
    if (skip_ > 0) return true;
    switch (level_) {
      case kValue:
        if (kind != Kind::kNull) Fault(std::string("cannot decode ") + KindName(kind) + " as a device list for " + GroupText(group_));
        break;
      case kInList:
        devices_->Append();
        if (kind != Kind::kNull) Fault(std::string("cannot decode ") + KindName(kind) + " as " + DeviceText());
        break;
      case kInDevice:
        // null, like a wrongly typed value, leaves the field as it is.
        if (field_ < 0) break;
        if (kind == Kind::kString) {
          Field(field_).assign(text);
        } else if (kind != Kind::kNull) {
          Fault(std::string("cannot decode ") + KindName(kind) + " as text for \"" + kKeys[field_] + "\" of " + DeviceText());
        }
        field_ = -1;
        break;
    }
    return true;
  }

  bool Start(Kind kind) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (level_) {
      case kValue:
        if (kind == Kind::kList) {
          level_ = kInList;
          return true;
        }
        Fault(std::string("cannot decode object as a device list for ") + GroupText(group_));
        break;
      case kInList:
        device_ = &devices_->Append();
        if (kind == Kind::kObject) {
          level_ = kInDevice;
          field_ = -1;
          return true;
        }
        Fault("cannot decode list as " + DeviceText());
        break;
      case kInDevice:
        if (field_ >= 0) Fault(std::string("cannot decode ") + KindName(kind) + " as text for \"" + kKeys[field_] + "\" of " + DeviceText());
        field_ = -1;
        break;
    }
    skip_ = 1;
    return true;
  }

  bool End() {
    if (skip_ > 0) {
      --skip_;
    } else if (level_ == kInDevice) {
      level_ = kInList;
    } else {
      level_ = kValue;
    }
    return true;
  }

  RecordBlocks* devices_ = nullptr;
  Labels* device_ = nullptr;  // the device being filled
  size_t start_ = 0;  // the member's first device in devices_
  std::string* fault_ = nullptr;
  std::string_view group_;
  Level level_ = kValue;
  int skip_ = 0;     // open containers of a value being skipped
  int field_ = -1;   // field the next value fills
};

// Devices of all members go into one store as they are decoded and move
// once into the result. Members count in the order their names first appear; a
// repeated name's later value replaces the earlier one in that place.
class Members {
 public:
  MemberDecoder Begin(std::string_view name) {
    auto [it, added] = index_.try_emplace(std::string(name), faults_.size());
    if (added) {
      faults_.emplace_back();
    } else {
      faults_[it->second].clear();
      repeated_ = true;
    }
    runs_.push_back({it->second, devices_.size()});
    return MemberDecoder(&devices_, devices_.size(), &faults_[it->second], it->first);
  }

  // Logs each member's first fault and yields the devices, in order.
  std::vector<Labels> Finish() {
    for (const std::string& fault : faults_)
      if (!fault.empty()) LogError("Failed to unmarshal contents: ", fault);
    if (!repeated_) return devices_.Take();
    std::vector<std::pair<size_t, size_t>> latest(faults_.size());
    for (size_t i = 0; i < runs_.size(); ++i) {
      const size_t end = i + 1 < runs_.size() ? runs_[i + 1].start : devices_.size();
      latest[runs_[i].slot] = {runs_[i].start, end};
    }
    return devices_.Take(latest);
  }

 private:
  struct Run {
    size_t slot;
    size_t start;  // first device in devices_; the run ends where the next begins
  };
  std::unordered_map<std::string, size_t> index_;
  std::deque<std::string> faults_;  // by slot; stable addresses for the decoder
  std::vector<Run> runs_;
  RecordBlocks devices_;
  bool repeated_ = false;
};

// A RapidJSON input stream over a byte source: a refilled buffer ending in a
// NUL sentinel, which the parser takes for the end of the text. It mends in
// place, before the parser sees them, what the reader would refuse although
// no field reads it, keeping every length and so every offset the parser
// reports:
// - a lone surrogate escape becomes \ufffd (high and low alike). Each piece
//   read is searched for backslashes, which are rare, instead of following
//   strings byte by byte; a backslash outside a string fails the parse there.
// - a well-formed number becomes an in-range one (no number is ever read, so
//   only its form matters), when the reader skips the white space before a
//   value (SkipWhitespace below): only numbers cost anything.
class SourceStream {
 public:
  using Ch = char;
  explicit SourceStream(io::ByteSource& source) : source_(source), buf_(kSize + 1) {
    cur_ = end_ = scanned_ = buf_.data();
    Fill();
  }

  Ch Peek() const { return *cur_; }
  Ch Take() {
    const Ch c = *cur_;
    if (cur_ != scanned_ && ++cur_ == scanned_) Fill();
    return c;
  }
  size_t Tell() const { return consumed_ + static_cast<size_t>(cur_ - buf_.data()); }
  // The parser never writes to its input.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  // The reader's skip of white space before each value.
  void SkipSpace() {
    char c;
    while ((c = *cur_) == ' ' || c == '\n' || c == '\r' || c == '\t') Take();
    if (c == '-' || (c >= '0' && c <= '9')) MendNumber();
  }

  // True when the text ended (or could not be read) at the parser's position.
  bool AtEnd() const { return cur_ == end_; }
  const Error& error() const { return error_; }

 private:
  static constexpr size_t kSize = 64 * 1024;
  // A high and a low surrogate escape.
  static constexpr size_t kLongestEscape = 12;

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static int Hex4(const char* p, size_t n) {
    if (n < 4) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = HexValue(p[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Makes the byte at cur_ one the parser may read, unless the text ended.
  // Out of line, as is MendNumber, so that Take and SkipSpace, inlined into
  // the parser's loops, stay small.
  [[gnu::noinline]] void Fill() {
    while (cur_ == scanned_ && !(done_ && scanned_ == end_)) {
      Ensure(static_cast<size_t>(end_ - cur_) + 1);
      Scan();
    }
  }

  // Mends the escapes from scanned_ on and moves scanned_ past them, up to
  // the end of the bytes or to a backslash whose escape may go on past them.
  void Scan() {
    char* p = scanned_;
    while (char* b = static_cast<char*>(std::memchr(p, '\\', static_cast<size_t>(end_ - p)))) {
      const size_t left = static_cast<size_t>(end_ - b);
      if (left < kLongestEscape && !done_) {
        scanned_ = b;
        return;
      }
      p = b + std::min(MendEscape(b, left), left);
    }
    scanned_ = end_;
  }

  // b starts an escape, n bytes before the end; returns its length (it may
  // be cut short by the end). A lone surrogate becomes \ufffd; a pair stays.
  static size_t MendEscape(char* b, size_t n) {
    if (n < 2 || b[1] != 'u') return 2;
    const int unit = Hex4(b + 2, n - 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && n >= 8 && b[6] == '\\' && b[7] == 'u') {
      const int low = Hex4(b + 8, n - 8);
      if (low >= 0xDC00 && low <= 0xDFFF) return 12;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) std::memcpy(b + 2, "fffd", 4);
    return 6;
  }

  // Up to n bytes available at cur_ (fewer only where the text ends).
  size_t Available(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) Ensure(n);
    return std::min(n, static_cast<size_t>(end_ - cur_));
  }

  // cur_ starts a number. A well-formed one longer than two bytes (shorter
  // ones are always in range) becomes "0.0...0"; anything else is left for
  // the parser to refuse.
  [[gnu::noinline]] void MendNumber() {
    size_t i = 0;
    auto at = [&](size_t k) { return Available(k + 1) > k ? cur_[k] : '\0'; };
    auto digits = [&] {
      const size_t from = i;
      while (at(i) >= '0' && at(i) <= '9') ++i;
      return i > from;
    };
    if (at(i) == '-') ++i;
    if (at(i) == '0') {
      ++i;
    } else if (!digits()) {
      return;
    }
    if (at(i) == '.') {
      ++i;
      if (!digits()) return;
    }
    if (at(i) == 'e' || at(i) == 'E') {
      ++i;
      if (at(i) == '+' || at(i) == '-') ++i;
      if (!digits()) return;
    }
    if (i < 3) return;
    cur_[0] = '0';
    cur_[1] = '.';
    std::memset(cur_ + 2, '0', i - 2);
  }

  // Keeps the unread bytes and reads until n of them are there or the text
  // ends; the buffer grows only for a token longer than it.
  void Ensure(size_t n) {
    const size_t keep = static_cast<size_t>(end_ - cur_);
    const size_t scanned = static_cast<size_t>(scanned_ - cur_);
    consumed_ += static_cast<size_t>(cur_ - buf_.data());
    if (keep > 0) std::memmove(buf_.data(), cur_, keep);
    if (n + 1 > buf_.size()) buf_.resize(std::max(n + 1, buf_.size() * 2));
    cur_ = buf_.data();
    end_ = cur_ + keep;
    scanned_ = cur_ + scanned;
    while (!done_ && static_cast<size_t>(end_ - cur_) < n) {
      const size_t room = buf_.size() - 1 - static_cast<size_t>(end_ - buf_.data());
      auto got = source_.Read(end_, room);
      if (!got.ok()) error_ = got.error;
      if (!got.ok() || got.value == 0) {
        done_ = true;
        break;
      }
      end_ += got.value;
    }
    *end_ = '\0';
  }

  io::ByteSource& source_;
  std::vector<char> buf_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  char* scanned_ = nullptr;  // the parser reads up to here: the escapes before are mended
  size_t consumed_ = 0;
  bool done_ = false;
  Error error_;
};

}  // namespace
}  // namespace sdsync::s3

// RapidJSON skips white space through this function before every value, and
// specializes it for its own streams.
template <>
inline void rapidjson::SkipWhitespace(sdsync::s3::SourceStream& is) {
  is.SkipSpace();
}

namespace sdsync::s3 {
namespace {

// The top level of the inventory: stops the parse at a value that is not an
// object or at too deep a nesting, and hands each member's events on.
class InventoryHandler {
 public:
  bool Null() { return depth_ == 0 ? (top_null_ = true) : member_.Null(); }
  bool Bool(bool b) { return depth_ == 0 ? Top(Kind::kBoolean) : member_.Bool(b); }
  bool Int(int i) { return depth_ == 0 ? Top(Kind::kNumber) : member_.Int(i); }
  bool Uint(unsigned i) { return depth_ == 0 ? Top(Kind::kNumber) : member_.Uint(i); }
  bool Int64(int64_t i) { return depth_ == 0 ? Top(Kind::kNumber) : member_.Int64(i); }
  bool Uint64(uint64_t i) { return depth_ == 0 ? Top(Kind::kNumber) : member_.Uint64(i); }
  bool Double(double d) { return depth_ == 0 ? Top(Kind::kNumber) : member_.Double(d); }
  bool RawNumber(const char* s, SizeType n, bool c) { return depth_ == 0 ? Top(Kind::kNumber) : member_.RawNumber(s, n, c); }
  bool String(const char* s, SizeType n, bool c) { return depth_ == 0 ? Top(Kind::kString) : member_.String(s, n, c); }

  bool StartObject() {
    if (!Deeper()) return false;
    return depth_ == 1 || member_.StartObject();
  }
  bool Key(const char* s, SizeType n, bool c) {
    if (depth_ > 1) return member_.Key(s, n, c);
    member_ = members_.Begin(std::string_view(s, n));
    return true;
  }
  bool EndObject(SizeType n) { return --depth_ == 0 || member_.EndObject(n); }
  bool StartArray() {
    if (depth_ == 0) return Top(Kind::kList);
    return Deeper() && member_.StartArray();
  }
  bool EndArray(SizeType n) {
    --depth_;
    return member_.EndArray(n);
  }

  bool top_null() const { return top_null_; }
  bool too_deep() const { return too_deep_; }
  const char* top_kind() const { return top_kind_; }
  Members& members() { return members_; }

 private:
  bool Top(Kind kind) {
    top_kind_ = KindName(kind);
    return false;
  }
  bool Deeper() {
    if (depth_ >= kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  int depth_ = 0;
  bool top_null_ = false;
  bool too_deep_ = false;
  const char* top_kind_ = nullptr;
  Members members_;
  MemberDecoder member_;
};

// Offsets count bytes from 0.
std::string ReadErrorText(const rapidjson::ParseResult& result, const SourceStream& stream,
                          const InventoryHandler& handler) {
  const std::string at = " at offset " + std::to_string(result.Offset());
  if (stream.error()) return stream.error().message();
  if (handler.too_deep()) return "JSON nested deeper than " + std::to_string(kMaxJSONDepth) + " levels" + at;
  if (handler.top_kind()) return std::string("the top-level JSON value is a ") + handler.top_kind() + ", not an object";
  if (stream.AtEnd()) {
    return result.Code() == rapidjson::kParseErrorDocumentEmpty ? "the text holds no JSON value"
                                                                 : "the text ends before its JSON value is complete";
  }
  if (stream.Peek() == '\0') return "unexpected NUL byte" + at;
  return ParseErrorText(result.Code()) + at;
}

}  // namespace

std::vector<Labels> CreateLabelsListFromJSON(const rapidjson::Value& document) {
  Members members;
  if (!document.IsObject()) return {};
  for (const auto& m : document.GetObject()) {
    MemberDecoder decoder = members.Begin(std::string_view(m.name.GetString(), m.name.GetStringLength()));
    m.value.Accept(decoder);
  }
  return members.Finish();
}

DecodedInventory DecodeJSONInventory(io::ByteSource& source) {
  SourceStream stream(source);
  InventoryHandler handler;
  rapidjson::Reader reader;
  const auto result =
      reader.Parse<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag>(stream, handler);
  if (result.IsError()) {
    // A broken transfer keeps its kind.
    const ErrorKind kind = stream.error() ? stream.error().kind() : ErrorKind::kDecode;
    return Error(kind, "Failed to read JSON file: " + ReadErrorText(result, stream, handler));
  }
  if (handler.top_null()) return std::vector<Labels>();
  return handler.members().Finish();
}

}  // namespace sdsync::s3
