// NetBox page decoding: the whole body is validated, by simdjson's DOM
// parser or, for a large page, in place by an on-demand walk; then the
// fillers (page_fill.h) read the records out of it.
#include <simdjson.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "netbox_exporter/netbox_exporter_internal.h"
#include "netbox_exporter/page_fill.h"
#include "netbox_exporter/page_json.h"
#include "platform/json/escape.h"

namespace sdsync::netbox {
namespace decoding {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace
int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

namespace {

// Checks the escapes of a string in place, as the parsers would on
// unescaping it but without a copy: p is just after the opening quote (the
// closing one is known to exist, control characters and UTF-8 were checked
// with the structure). Surrogates must come in pairs.
bool StringEscapesValid(const char* p) {
  for (;;) {
    while (*p != '"' && *p != '\\') ++p;
    if (*p == '"') return true;
    switch (*++p) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++p;
        break;
      case 'u': {
        const int unit = Hex4(p + 1);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        p += 5;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (p[0] != '\\' || p[1] != 'u') return false;
          const int low = Hex4(p + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          p += 6;
        }
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace

simdjson::error_code Iterate(simdjson::ondemand::parser& parser, const char* body, size_t size, size_t capacity,
                             simdjson::ondemand::document& doc) {
  if (auto e = parser.allocate(size, kMaxDepth + 2)) return e;
  return parser.iterate(body, size, capacity).get(doc);
}

simdjson::error_code Validate(simdjson::ondemand::value v, size_t depth) {
  using simdjson::ondemand::json_type;
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case json_type::object: {
      simdjson::ondemand::object o;
      if (auto e = v.get_object().get(o)) return e;
      for (auto member : o) {
        simdjson::ondemand::field field;
        if (auto e = std::move(member).get(field)) return e;
        if (!StringEscapesValid(field.key().raw())) return simdjson::STRING_ERROR;
        if (auto e = Validate(field.value(), depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case json_type::array: {
      simdjson::ondemand::array a;
      if (auto e = v.get_array().get(a)) return e;
      for (auto element : a) {
        simdjson::ondemand::value ev;
        if (auto e = element.get(ev)) return e;
        if (auto e = Validate(ev, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case json_type::string: {
      simdjson::ondemand::raw_json_string raw;
      if (auto e = v.get_raw_json_string().get(raw)) return e;
      return StringEscapesValid(raw.raw()) ? simdjson::SUCCESS : simdjson::STRING_ERROR;
    }
    case json_type::number: {
      simdjson::ondemand::number n;
      return v.get_number().get(n);
    }
    case json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    case json_type::null: {
      bool b = false;
      if (auto e = v.is_null().get(b)) return e;
      return b ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::SUCCESS;
}

namespace {

// The whole document, whose root must be an object or an array, with its
// root's kind. Any other root is left to the DOM parser (a page that is a
// scalar is rejected, or null, and small either way).
simdjson::error_code ValidateDocument(simdjson::ondemand::document& doc, Kind* root) {
  using simdjson::ondemand::json_type;
  json_type t;
  if (auto e = doc.type().get(t)) return e;
  if (t != json_type::object && t != json_type::array) return simdjson::INCORRECT_TYPE;
  *root = t == json_type::object ? Kind::kObject : Kind::kArray;
  simdjson::ondemand::value v;
  if (auto e = doc.get_value().get(v)) return e;
  if (auto e = Validate(v, 1)) return e;
  return doc.current_location().error() ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
}

}  // namespace
}  // namespace decoding

// Pages up to this size are parsed by the DOM parser, the fastest way to
// validate and read a page but one that copies every string it meets;
// larger ones are validated where they lie and read on demand, so that what
// a page holds beyond our fields costs nothing but the body itself.
namespace {
size_t dom_page_bytes = kDomPageBytes;

using decoding::Filler;
using decoding::Kind;
using decoding::Padded;

// The on-demand way. False when the page does not validate (or its root is
// no object or array): the DOM parser then names the fault exactly as for a
// smaller page, or reads a page nested deeper than this walk goes.
bool FillOnDemand(Padded text, const DecodeOptions& options, GetDevices* page, Kind* root, std::string* rejected) {
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (decoding::Iterate(parser, text.data, text.size, text.capacity, doc) || decoding::ValidateDocument(doc, root))
    return false;
  if (*root != Kind::kObject) return true;
  doc.rewind();
  simdjson::ondemand::value v;
  Filler<decoding::OnDemandJson> filler(options.address);
  if (doc.get_value().get(v)) return true;
  if (!filler.Page(v, page)) {
    *rejected = decoding::RejectedText(text, filler.failed(), filler.why());
  } else if (!options.label_fields.empty()) {
    doc.rewind();
    if (!doc.get_value().get(v)) decoding::LabelReader<decoding::OnDemandJson>(options.label_fields).Page(v, page);
  }
  return true;
}

// Parses text and fills *page. A syntax error comes back as the parser's
// code; a page that parses but breaks a decoding rule sets *rejected to the
// whole error text.
simdjson::error_code Fill(simdjson::dom::parser& dom, simdjson::dom::document& doc, Padded text,
                          const DecodeOptions& options, GetDevices* page, std::string* rejected) {
  Kind root = Kind::kNull;
  const bool on_demand = text.size > DomPageBytes();
  if (!on_demand || !FillOnDemand(text, options, page, &root, rejected)) {
    // Sized exactly, the parser's buffers and the document would be replaced
    // by fresh memory, faulted in page by page, whenever a page is a little
    // larger than all before it, as the pages of a list mostly are. A large
    // page here is one being refused: no room ahead.
    if (doc.capacity() < text.size) {
      const size_t ahead = on_demand ? 0 : text.size / 4;
      const size_t room = std::min(text.size + ahead, dom.max_capacity());
      if (auto e = dom.allocate(room, decoding::kDomMaxDepth)) return e;
      if (auto e = doc.allocate(room)) return e;
    }
    simdjson::dom::element whole;
    if (auto e = dom.parse_into_document(doc, text.data, text.size, false).get(whole)) return e;
    root = decoding::DomJson::KindOf(whole);
    Filler<decoding::DomJson> filler(options.address);
    if (root == Kind::kObject && !filler.Page(whole, page)) {
      *rejected = decoding::RejectedText(text, filler.failed(), filler.why());
    } else if (root == Kind::kObject && !options.label_fields.empty()) {
      decoding::LabelReader<decoding::DomJson>(options.label_fields).Page(whole, page);
    }
  }
  if (root != Kind::kObject && root != Kind::kNull) *rejected = decoding::NotAnObjectText(root);
  if (!rejected->empty()) *page = GetDevices();
  return simdjson::SUCCESS;
}

// Invalid UTF-8 is kept through parsing as a mark per byte: U+F700 plus the
// byte (U+F780 to U+F7FF, private use), 3 bytes long like U+FFFD, so error
// offsets are those the repair always gave. After the fill, the byte itself
// goes back into the device fields and the escaper writes it as \ufffd,
// exactly as for an S3 record with the same bytes. A page that holds that
// range itself (as UTF-8 or escaped) gets U+FFFD instead: its marks could
// not be told from its text. A mark is EF, 9E or 9F, then 80 | the byte's
// low six bits.
bool IsMark(const char* p) {
  return static_cast<unsigned char>(p[0]) == 0xEF && (static_cast<unsigned char>(p[1]) & 0xFE) == 0x9E &&
         (static_cast<unsigned char>(p[2]) & 0xC0) == 0x80;
}

bool MayHoldMarks(std::string_view in) {
  for (size_t i = in.find('\xEF'); i != std::string_view::npos; i = in.find('\xEF', i + 1))
    if (i + 2 < in.size() && IsMark(in.data() + i)) return true;
  for (size_t i = in.find("\\u"); i != std::string_view::npos; i = in.find("\\u", i + 1)) {
    if (i + 5 > in.size() || (in[i + 2] | 0x20) != 'f' || in[i + 3] != '7') continue;
    const char c = static_cast<char>(in[i + 4] | 0x20);
    if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f')) return true;
  }
  return false;
}

// Appends in with each byte that begins no valid UTF-8 sequence (the bytes
// json::AppendString writes as \ufffd) marked, or replaced by U+FFFD.
void AppendRepaired(PaddedBuffer& out, std::string_view in, bool mark) {
  size_t run = 0;
  for (size_t i = 0; i < in.size();) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      ++i;
      continue;
    }
    if (const size_t len = json::Utf8SequenceLength(in, i)) {
      i += len;
      continue;
    }
    out.Append(in.substr(run, i - run));
    const auto b = static_cast<unsigned char>(in[i]);
    const char marked[3] = {static_cast<char>(0xEF), static_cast<char>(b < 0xC0 ? 0x9E : 0x9F),
                            static_cast<char>(0x80 | (b & 0x3F))};
    out.Append(mark ? std::string_view(marked, 3) : std::string_view("\xEF\xBF\xBD"));
    run = ++i;
  }
  out.Append(in.substr(run));
}

// Each mark in s back to its byte, or to U+FFFD where a raw byte has no place.
void Unmark(std::string& s, bool to_bytes) {
  if (s.find('\xEF') == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (i + 2 < s.size() && IsMark(s.data() + i)) {
      const int high = static_cast<unsigned char>(s[i + 1]) == 0x9E ? 0x80 : 0xC0;
      if (to_bytes) out.push_back(static_cast<char>(high | (s[i + 2] & 0x3F)));
      else out.append("\xEF\xBF\xBD");
      i += 3;
    } else {
      out.push_back(s[i++]);
    }
  }
  s = std::move(out);
}

void UnmarkPage(GetDevices* page) {
  // The links are requested again: they keep U+FFFD, as before.
  Unmark(page->Next, false);
  Unmark(page->Previous, false);
  for (Device& d : page->Results) {
    for (std::string* s : {&d.Url, &d.Name, &d.Type.Model, &d.Type.Manufacturer.Name, &d.Role.Name, &d.Tenant.Name,
                           &d.Site.Name, &d.PrimaryIp.Ip, &d.Platform.Name})
      Unmark(*s, true);
  }
  for (std::string& s : page->LabelValues) Unmark(s, true);
}

// Rewrites each escaped surrogate without its other half ("\ud800") to
// "\ufffd" in place: valid JSON that both parsers refuse. Same length, so
// offsets in error texts stay those of the body.
void MendLoneSurrogates(char* p, size_t size) {
  char* const end = p + size;
  bool in_string = false;
  for (; p < end; ++p) {
    if (!in_string) {
      in_string = *p == '"';
      continue;
    }
    if (*p == '"') {
      in_string = false;
      continue;
    }
    if (*p != '\\' || end - p < 2) continue;
    ++p;
    if (*p != 'u' || end - p < 5) continue;
    const int unit = decoding::Hex4(p + 1);
    if (unit >= 0xD800 && unit <= 0xDBFF && end - p >= 11 && p[5] == '\\' && p[6] == 'u') {
      const int low = decoding::Hex4(p + 7);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        p += 10;  // a pair: past the low half's digits
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) std::memcpy(p + 1, "fffd", 4);
    p += 4;
  }
}

// Rewrites in place each well-formed number outside strings that the
// parsers refuse for its range: an integer beyond 64 bits becomes the
// smallest unsigned one above int64 (padded with blanks), anything else
// whose magnitude overflows a double becomes 0.0...0. Both keep the length,
// so a member no field reads decodes, and a read field still fails ("integer
// out of range", "number is not an integer", "got a number").
void MendNumbers(char* p, size_t size) {
  char* const end = p + size;
  bool in_string = false;
  char before = ' ';
  for (; p < end; before = *p++) {
    if (in_string) {
      if (*p == '\\') {
        ++p;  // the escaped byte cannot end the string
      } else if (*p == '"') {
        in_string = false;
      }
      continue;
    }
    if (*p == '"') {
      in_string = true;
      continue;
    }
    const bool starts = *p == '-' || (*p >= '0' && *p <= '9');
    if (!starts || std::isalnum(static_cast<unsigned char>(before)) || before == '.' || before == '-' ||
        before == '+')
      continue;
    char* q = p;
    auto digits = [&] {
      char* const from = q;
      while (q < end && *q >= '0' && *q <= '9') ++q;
      return q > from;
    };
    if (*q == '-') ++q;
    bool ok = q < end && *q == '0' ? (++q, true) : digits();
    bool integer = true;
    if (ok && q < end && *q == '.') {
      ++q;
      integer = false;
      ok = digits();
    }
    if (ok && q < end && (*q == 'e' || *q == 'E')) {
      ++q;
      integer = false;
      if (q < end && (*q == '+' || *q == '-')) ++q;
      ok = digits();
    }
    const size_t n = static_cast<size_t>(q - p);
    if (ok) {
      const std::string token(p, n);
      errno = 0;
      if (integer) {
        if (token[0] == '-') {
          (void)std::strtoll(token.c_str(), nullptr, 10);
        } else {
          (void)std::strtoull(token.c_str(), nullptr, 10);
        }
        if (errno == ERANGE) {
          constexpr std::string_view kAboveInt64 = "9223372036854775808";
          std::memset(p, ' ', n);
          std::memcpy(p, kAboveInt64.data(), std::min(n, kAboveInt64.size()));
        }
      } else if (std::isinf(std::strtod(token.c_str(), nullptr))) {
        std::memset(p, '0', n);
        p[1] = '.';
      }
    }
    p = q - 1;
  }
}

Padded Sealed(PaddedBuffer& buffer) {
  const char* data = buffer.Sealed();
  return Padded{data, buffer.size(), buffer.capacity()};
}

}  // namespace

char* PaddedBuffer::Space(size_t n) {
  const size_t need = size_ + n + padding_;
  if (need > capacity_) {
    // Not zeroed: pages never written stay out of memory.
    const size_t grown = std::max(need, capacity_ * 2);
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
    bytes_ = std::move(bigger);
    capacity_ = grown;
  }
  return bytes_.get() + size_;
}

void PaddedBuffer::Commit(size_t n) {
  // REQUIRES: n is at most what the last Space was asked for, so the
  // padding stays inside the buffer.
  assert(size_ + n + padding_ <= capacity_);
  size_ += n;
}

void PaddedBuffer::Append(std::string_view piece) {
  char* at = Space(piece.size());
  if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
  size_ += piece.size();
}

const char* PaddedBuffer::Sealed() {
  // The parser's view of what follows the last value must not depend on
  // what an earlier content left there.
  std::memset(Space(0), 0, padding_);
  return bytes_.get();
}

struct PageDecoder::Dom {
  simdjson::dom::parser parser;
  simdjson::dom::document doc;
};

PageDecoder::PageDecoder(DecodeOptions options)
    : options_(std::move(options)),
      body_(decoding::kPadding), repaired_(decoding::kPadding), dom_(std::make_unique<Dom>()) {}
PageDecoder::~PageDecoder() = default;

size_t DomPageBytes() { return dom_page_bytes; }
void SetDomPageBytesForTesting(size_t bytes) { dom_page_bytes = bytes; }

Error PageDecoder::Decode(GetDevices* page) {
  *page = GetDevices();
  Padded text = Sealed(body_);
  std::string rejected;
  simdjson::error_code code = Fill(dom_->parser, dom_->doc, text, options_, page, &rejected);
  // Each mend runs once, and only after a parser refused the page for what
  // it mends, so a clean page pays nothing. Either parser stops at the first
  // fault, so they may be needed in any order.
  bool repaired = false, marked = false, strings_mended = false, numbers_mended = false;
  for (;;) {
    PaddedBuffer& in = text.data == body_.data() ? body_ : repaired_;
    if (code == simdjson::UTF8_ERROR && !repaired) {
      // Invalid UTF-8 is not worth a fatal end: repaired, it reaches the
      // target files exactly as the escaper would have written it.
      repaired = true;
      const std::string_view whole(text.data, text.size);
      marked = !MayHoldMarks(whole);
      repaired_.Clear();
      (void)repaired_.Space(body_.size() + body_.size() / 2);
      AppendRepaired(repaired_, whole, marked);
      text = Sealed(repaired_);
    } else if (code == simdjson::STRING_ERROR && !strings_mended) {
      strings_mended = true;
      MendLoneSurrogates(in.data(), in.size());
      text = Sealed(in);
    } else if (code == simdjson::NUMBER_ERROR && !numbers_mended) {
      numbers_mended = true;
      MendNumbers(in.data(), in.size());
      text = Sealed(in);
    } else {
      break;
    }
    code = Fill(dom_->parser, dom_->doc, text, options_, page, &rejected);
  }
  if (code) {
    *page = GetDevices();
    return Error(ErrorKind::kDecode, decoding::SyntaxErrorText(code, text));
  }
  if (!rejected.empty()) return Error(ErrorKind::kDecode, std::move(rejected));
  if (marked) UnmarkPage(page);
  return Ok();
}

Error DecodePage(std::string_view body, GetDevices* page, DecodeOptions options) {
  PageDecoder decoder(std::move(options));
  decoder.Append(body);
  return decoder.Decode(page);
}

}  // namespace sdsync::netbox
