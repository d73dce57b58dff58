// The parts of the NetBox job that its tests, fuzzer and benchmark reach
// into: the page records, the page decoder, the request texts and the walk
// over a list's pages. Nothing outside src/netbox_exporter uses them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "targets/targets.h"
#include "platform/http/http.h"
#include "platform/status/status.h"

// The records carry the names of NetBox's page format; their own namespace
// keeps `netbox::Platform` (a virtual machine's platform) apart from the
// platform/ layers.
namespace sdsync::netbox {

struct Manufacturer {
  std::string Name;
};
struct DeviceType {
  std::string Model;
  netbox::Manufacturer Manufacturer;
};
struct Role {
  std::string Name;
};
struct Tenant {
  std::string Name;
};
struct Site {
  std::string Name;
};
struct Platform {
  std::string Name;
};
struct PrimaryIp {
  std::string Ip;  // "address": with its prefix length
  int64_t Family = 0;
};
struct CustomFields {
  bool Alerts = false;
};

// One device or virtual machine: both kinds decode into this record.
struct Device {
  int64_t Id = 0;
  std::string Url;
  std::string Name;
  netbox::DeviceType Type;
  netbox::Role Role;
  netbox::Tenant Tenant;
  netbox::Site Site;
  netbox::CustomFields CustomFields;
  netbox::PrimaryIp PrimaryIp;
  netbox::Platform Platform;
};

// One page of a list endpoint (the name is the page format's, not a call).
struct GetDevices {
  int64_t Count = 0;
  std::string Next;
  std::string Previous;
  std::vector<Device> Results;
  // With label fields to read (DecodeOptions): per entry of Results, its
  // values in field order; empty otherwise.
  std::vector<std::string> LabelValues;
};

// A device or virtual machine reduced to what the job uses.
struct OneEntity {
  std::string Name;
  std::string Zone;
  std::string Model;
  std::string Ip;
  bool Alerts = false;
};
// A kind's entities in page order. With netbox.labels, label_values holds
// each entity's label values in label order, one row per entity; otherwise
// it stays empty, so the entities cost what they did without labels.
struct Entities : std::vector<OneEntity> {
  std::vector<text::CompactText> label_values;
};

// Appends the entities of a decoded page (its entries are moved from).
// labels: the number of netbox.labels.
void AddEntities(std::string_view kind, GetDevices& page, size_t labels, Entities* entities);

// Bytes with `padding` more after them that the buffer owns: a parser
// reading past the end reads these, zeroed by Sealed. Grows by doubling and
// never shrinks, so one buffer reused over pages stops allocating once it
// held the largest.
class PaddedBuffer {
 public:
  explicit PaddedBuffer(size_t padding) : padding_(padding) {}
  PaddedBuffer(const PaddedBuffer&) = delete;
  PaddedBuffer& operator=(const PaddedBuffer&) = delete;

  void Clear() { size_ = 0; }
  // Room for n more bytes at the end; Commit then takes those written.
  char* Space(size_t n);
  // REQUIRES: n is at most the last Space's n.
  void Commit(size_t n);
  void Append(std::string_view piece);
  // The bytes, with the padding after them zeroed.
  const char* Sealed();
  // The bytes, to be changed in place.
  char* data() { return bytes_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;  // >= size_ + padding_ once Space ran
  const size_t padding_;
};

// What a page decoder reads beyond the fixed members.
struct DecodeOptions {
  // The member whose "address" is the entity's address (lower case).
  std::string address = "primary_ip";
  // Dotted member paths read into GetDevices::LabelValues.
  std::vector<std::string> label_fields;
};
// The options of a NetBox section: netbox.address and netbox.labels.
DecodeOptions DecodeOptionsOf(const NetboxSection& netbox);
// "primary_ip", "primary_ip4", "primary_ip6" or "oob_ip" for netbox.address.
std::string_view AddressMember(const NetboxSection& netbox);

// Decodes whole page bodies with simdjson. It owns the body buffer (with
// the padding simdjson reads past the end) and the DOM parser; both grow to
// the largest page and are reused, so the pages of a list cost no
// allocation once the largest one was read. Pages above DomPageBytes() are
// validated in place and read on demand instead, so that a huge member we
// do not use costs no copy. One per page a walk holds; not thread-safe.
class PageDecoder {
 public:
  explicit PageDecoder(DecodeOptions options = {});
  ~PageDecoder();
  PageDecoder(const PageDecoder&) = delete;
  PageDecoder& operator=(const PageDecoder&) = delete;

  // The body is gathered here: Clear, then Append each piece as it arrives,
  // or have up to n bytes written at Space(n) and Commit those written.
  void Clear() { body_.Clear(); }
  void Append(std::string_view piece) { body_.Append(piece); }
  char* Space(size_t n) { return body_.Space(n); }
  void Commit(size_t n) { body_.Commit(n); }
  size_t capacity() const { return body_.capacity(); }
  // The body gathered so far, as it arrived.
  std::string_view Gathered() { return {body_.data(), body_.size()}; }

  // Decodes the gathered body into *page (emptied first). Invalid UTF-8 is
  // first repaired, each offending byte becoming U+FFFD, and an escaped
  // surrogate without its other half stands for U+FFFD. The error (kDecode)
  // names the byte offset and what is wrong there.
  [[nodiscard]] Error Decode(GetDevices* page);
  const DecodeOptions& options() const { return options_; }

 private:
  const DecodeOptions options_;
  PaddedBuffer body_;
  PaddedBuffer repaired_;  // the body with invalid UTF-8 replaced
  struct Dom;  // simdjson's DOM parser and the document it fills
  std::unique_ptr<Dom> dom_;
};

// Pages larger than this are not parsed into a DOM (see PageDecoder).
inline constexpr size_t kDomPageBytes = size_t{16} << 20;
size_t DomPageBytes();
void SetDomPageBytesForTesting(size_t bytes);  // 0: every page on demand

// DecodePage on a fresh decoder: for tests and tools.
[[nodiscard]] Error DecodePage(std::string_view body, GetDevices* page, DecodeOptions options = {});

// "https" or "http", "://", fqdn; then the kind's API path and the query:
// "region" always, "status=active" when active, "limit" when page_size is
// positive (and "start=0" when cursor is on too), "exclude" and "fields"
// when fields is on (the members of the labels' fields too), each value of
// each filter. Empty when the base does not parse as a URL.
std::string FirstPageUrl(std::string_view kind, const Config& config);
// name=value pairs sorted by name, form-encoded.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);
// "Token <token>", or "Bearer <token>" for v2 tokens ("nbt_...").
std::string AuthorizationText(std::string_view token);

// How fetching ends: Ok(), or an error whose text is the log entry and
// whose kind says what it means for the target files (the job decides).
// A list that ends early, before that page:
//   kHttpStatus  a page answered with another status than 200; the text is
//                the status as sent ("503 Service Unavailable"), bounded and
//                scrubbed of the token;
//   kRefused     a "next" link not followed: the token may not go there
//                (MayFollowNextLink), or it was requested before in this walk.
// The run cannot go on:
//   kNoResponse  no answer, also for a request the HTTP client refused to
//                send (a token with a line break, too many redirects);
//   kTimedOut    the whole-request limit (RequestTimeLimitMs) ran out;
//   kDecode      a 200 body that is no page, or one above MaxPageBytes;
//   kConfig      the configured address does not parse as a URL;
//   kIo          the HTTP client could not start.
// True for an error of the second group; false for Ok() and the first.
bool EndsTheRun(const Error& e);

// A "next" link gets the token when a redirect would take it along
// (http::AuthorizationFollows against the first URL of the walk).
bool MayFollowNextLink(std::string_view first_url, std::string_view next);

// A page body above this is refused as a page that does not decode;
// reading stops there. Tests shorten it.
inline constexpr size_t kMaxPageBytes = size_t{1} << 30;
size_t MaxPageBytes();
void SetMaxPageBytesForTesting(size_t bytes);  // 0 restores kMaxPageBytes

// One request and its page, decoded through decoder, within
// RequestTimeLimitMs. secret (the token) is scrubbed from the status text.
[[nodiscard]] Result<GetDevices> GetNextPage(const std::string& url, const std::string& authorization,
                                             http::Client& transport, PageDecoder& decoder,
                                             const std::string& secret = "");

// The "next" link of a body as NetBox writes it, read before the body is
// decoded: the top object's first members, up to the first object or array
// ("results"), hold "next" as a string without escapes or as null (then
// empty). nullopt when the body does not begin so.
std::optional<std::string_view> NextLinkAhead(std::string_view body);

// The pages a walk holds at once, each a decoder with the thread that
// decodes on it; walks in turn may share one, so the later ones find the
// memory faulted in and the threads running.
class PagePool {
 public:
  static constexpr size_t kPages = 3;
  explicit PagePool(const DecodeOptions& options = {});
  ~PagePool();
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;
  struct Page;  // a decoder, its thread, and the state of the page in it
  Page& operator[](size_t i) { return *pages_[i]; }

 private:
  std::array<std::unique_ptr<Page>, kPages> pages_;
};

// Requests the first page and walks the "next" links as sent, as long as
// MayFollowNextLink allows them and none repeats a URL of this walk. Each
// page goes to on_page in page order as soon as it is decoded, so a walk
// holds one page of raw entries at a time. The next page is requested as
// soon as a body is read whole, before it is decoded (NextLinkAhead), so
// the server works while we decode.
//
// With more than one transport, once the first page has given its count
// and a next link of the form ...limit=L&offset=O..., the pages that links
// of that form would name are requested up to one per transport at a time
// and handed over in page order; each page's own link must be the one
// derived, or the rest of the list is walked one page at a time (a -debug
// entry says why). A stop set by another thread ends the walk (kOther)
// before its next page. Pages are read into pool's decoders and decoded on
// their threads.
using PageSink = std::function<void(GetDevices& page)>;
[[nodiscard]] Error GetPaginatedResults(const std::string& url, const std::string& authorization,
                                        const std::vector<http::Client*>& transports, PagePool& pool,
                                        const PageSink& on_page, const std::string& secret = "",
                                        const std::atomic<bool>* stop = nullptr);

// A whole list of one kind, "hardware" or "vm": the entities in page order
// and how the walk ended; after an error, the entities before the failed
// page. With netbox.parallel above 1 the walk has that many transports.
// pool: one made with DecodeOptionsOf, to share with the list walked next;
// null: one of its own.
[[nodiscard]] Result<Entities> GetNetboxEntities(std::string_view kind, const Config& config,
                                                 const std::atomic<bool>* stop = nullptr, PagePool* pool = nullptr);
// "hardware", then "vm"; the second is not fetched (or, with
// netbox.parallel, fetched at the same time and dropped) after an error of
// the first that ends the run (EndsTheRun).
std::vector<Result<Entities>> GetNetboxData(const Config& config);

// The model an entity is selected by: the device type's model, or a virtual
// machine's platform name.
std::string GetModelKey(std::string_view kind, const Device& device);
// One record (not a list, despite the name), its IP without the prefix
// length.
Labels CreateLabelsListFromNetbox(const std::string& name, const std::string& zone, const std::string& model,
                                  const std::string& ip, bool alerts);

}  // namespace sdsync::netbox
