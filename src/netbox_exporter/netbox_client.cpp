// The NetBox API client: first URL and query, the token header, and the
// walk over a list's pages, each read whole into one of the walk's buffers
// on the calling thread and decoded on that buffer's thread while the next
// pages are read.
#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "config/request_limit.h"
#include "netbox_exporter/netbox_exporter_internal.h"
#include "platform/log/log.h"
#include "platform/text/ascii.h"
#include "telemetry/telemetry.h"

namespace sdsync::netbox {
namespace {

std::string_view ApiPath(std::string_view kind) {
  if (kind == "vm") return "/api/virtualization/virtual-machines";
  return "/api/dcim/devices";
}

std::atomic<size_t> max_page_bytes{0};

}  // namespace

size_t MaxPageBytes() {
  const size_t n = max_page_bytes.load();
  return n > 0 ? n : kMaxPageBytes;
}

void SetMaxPageBytesForTesting(size_t bytes) { max_page_bytes = bytes; }

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += http::PercentEncode(name, http::Encoding::kFormQuery);
    out += '=';
    out += http::PercentEncode(value, http::Encoding::kFormQuery);
  }
  return out;
}

std::string AuthorizationText(std::string_view token) {
  std::string out = token.starts_with("nbt_") ? "Bearer " : "Token ";
  out += token;
  return out;
}

std::string FirstPageUrl(std::string_view kind, const Config& config) {
  const std::string scheme = config.Netbox.Ssl ? "https" : "http";
  const std::string base = scheme + "://" + CheckIfEnvVar(config.Netbox.Fqdn);
  // A password in the address is sent as written; only the URL must parse.
  if (!http::SplitUrl(base, http::UserInfo::kIgnored).ok()) return "";
  // The authority exactly as written: path, query and fragment give way to ours.
  const size_t start = scheme.size() + 3;
  const size_t end = base.find_first_of("/?#", start);
  // An '@' past that is a password holding '/', '?' or '#': cutting there
  // would send part of it as the host.
  if (end != std::string::npos && base.find('@', end) != std::string::npos) return "";
  std::vector<std::pair<std::string, std::string>> params{{"region", CheckIfEnvVar(config.Netbox.Region)}};
  if (config.Netbox.Active) params.emplace_back("status", "active");
  if (config.Netbox.PageSize > 0) {
    params.emplace_back("limit", std::to_string(config.Netbox.PageSize));
    // NetBox 4.6 pages by id from "start", without counting; older servers
    // ignore it and give offset links.
    if (config.Netbox.Cursor) params.emplace_back("start", "0");
  }
  if (config.Netbox.Fields) {
    // Exactly the members the job reads; servers before NetBox 4.0 ignore
    // "fields" but drop the costly config_context on "exclude".
    std::vector<std::string> members{"name", "site", kind == "vm" ? "platform" : "device_type",
                                     std::string(AddressMember(config.Netbox)), "custom_fields"};
    for (const NetboxLabel& label : config.Netbox.Labels) {
      std::string top = text::LowerAscii(label.Field.substr(0, label.Field.find('.')));
      if (std::find(members.begin(), members.end(), top) == members.end()) members.push_back(std::move(top));
    }
    std::string list;
    for (const std::string& m : members) list += (list.empty() ? "" : ",") + m;
    params.emplace_back("fields", std::move(list));
    params.emplace_back("exclude", "config_context");
  }
  for (const NetboxFilter& filter : config.Netbox.Filters)
    for (const std::string& value : filter.Values) params.emplace_back(filter.Name, value);
  std::string url = base.substr(0, end == std::string::npos ? base.size() : end);
  url += ApiPath(kind);
  url += '?';
  url += EncodeQuery(std::move(params));
  return url;
}

std::string_view AddressMember(const NetboxSection& netbox) {
  if (netbox.Address == "primary4") return "primary_ip4";
  if (netbox.Address == "primary6") return "primary_ip6";
  if (netbox.Address == "oob") return "oob_ip";
  return "primary_ip";
}

bool MayFollowNextLink(std::string_view first_url, std::string_view next) {
  return http::AuthorizationFollows(first_url, next);
}

namespace {

void SendPage(http::Client& transport, const std::string& url, const std::string& authorization) {
  http::Request request;
  request.url = url;
  request.headers.push_back({"Authorization", authorization});
  request.timeout_ms = RequestTimeLimitMs();
  transport.Send(request);
}

// The answer to SendPage: its body read whole into decoder, or the error
// that ends the walk there.
Error ReadPage(http::Client& transport, const std::string& url, const std::string& authorization,
               PageDecoder& decoder, const std::string& secret) {
  decoder.Clear();
  bool ok_status = false;
  bool too_large = false;
  const size_t limit = MaxPageBytes();
  size_t got = 0;
  // The body goes straight into the decoder's buffer, in the pieces the
  // transfer hands over.
  Error err;
  Error status;
  Result<std::unique_ptr<http::Body>> opened = transport.Receive();
  if (!opened.ok()) {
    telemetry::ResponseSeen(telemetry::Source::kNetbox, url, 0, "");
    err = std::move(opened.error);
    // Whatever stopped it, the page got no answer; kRefused stays the
    // walk's own refusal of a link, which keeps the files.
    if (err.Is(ErrorKind::kRefused)) err = Error(ErrorKind::kNoResponse, err.message());
  } else {
    http::Body& body = *opened.value;
    const http::ResponseHead& head = body.head();
    telemetry::ResponseSeen(telemetry::Source::kNetbox, url, static_cast<int>(head.status), head.status_text);
    ok_status = head.status == 200;
    if (!ok_status) status = Error::HttpStatus(head.status, http::ServerText(head.status_text, {secret, authorization}));
    // Room for several of the transfer's pieces: each read takes what has
    // arrived without pausing the transfer.
    constexpr size_t kPiece = 1 << 20;
    while (ok_status) {
      Result<size_t> read = body.Read(decoder.Space(kPiece), kPiece);
      if (!read.ok()) {
        err = std::move(read.error);
        break;
      }
      if (read.value == 0) break;
      got += read.value;
      if (got > limit) {
        too_large = true;  // nothing more is read or kept
        break;
      }
      decoder.Commit(read.value);
    }
  }
  telemetry::BytesReceived(telemetry::Source::kNetbox, got);
  if (too_large) {
    decoder.Clear();
    return Error(ErrorKind::kDecode, "cannot decode page " + http::RedactUrl(url) + ": body larger than " +
                                         std::to_string(limit) + " bytes");
  }
  if (!ok_status) return err ? err : status;
  // A time limit hit is reported as such; a body cut short otherwise is
  // left to the decoder to notice.
  if (err.Is(ErrorKind::kTimedOut)) return err;
  return Ok();
}

// A next link of the form ...limit=L&offset=O... (in either order, each
// once, among other parameters) as the text before and after O's digits.
struct OffsetLink {
  std::string before, after;
  int64_t limit = 0;
  int64_t offset = 0;
  std::string With(int64_t offset_value) const { return before + std::to_string(offset_value) + after; }
};

std::optional<int64_t> Digits(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || s.size() > 15) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<OffsetLink> ParseOffsetLink(const std::string& link) {
  const size_t query = link.find('?');
  if (query == std::string::npos || link.find('#') != std::string::npos) return std::nullopt;
  OffsetLink out;
  int limits = 0, offsets = 0;
  for (size_t at = query + 1; at <= link.size();) {
    const size_t end = std::min(link.find('&', at), link.size());
    const std::string_view param = std::string_view(link).substr(at, end - at);
    if (param.starts_with("limit=")) {
      const std::optional<int64_t> v = Digits(param.substr(6));
      if (!v || *v <= 0 || ++limits > 1) return std::nullopt;
      out.limit = *v;
    } else if (param.starts_with("offset=")) {
      const std::optional<int64_t> v = Digits(param.substr(7));
      if (!v || ++offsets > 1) return std::nullopt;
      out.offset = *v;
      out.before = link.substr(0, at + 7);
      out.after = link.substr(end);
    }
    at = end + 1;
  }
  // Digits written otherwise ("offset=08") would not come back the same.
  if (limits != 1 || offsets != 1 || out.With(out.offset) != link) return std::nullopt;
  return out;
}

// The thread that decodes one pool page's pages, one at a time, for as
// long as the pool lasts: a thread made and ended for every page made
// the walk about a quarter slower.
class Decoding {
 public:
  Decoding() : thread_([this] { Loop(); }) {}
  ~Decoding() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;

  // REQUIRES: the future of the last Start was waited for.
  std::future<Error> Start(PageDecoder* decoder, GetDevices* page) {
    std::packaged_task<Error()> task([decoder, page] { return decoder->Decode(page); });
    std::future<Error> done = task.get_future();
    {
      std::lock_guard lock(mu_);
      task_ = std::move(task);
    }
    cv_.notify_one();
    return done;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return task_.valid() || quit_; });
      if (!task_.valid()) return;  // a task given before the end still runs
      std::packaged_task<Error()> task = std::move(task_);
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::packaged_task<Error()> task_;
  bool quit_ = false;
  std::thread thread_;  // last: starts once the rest is there
};

}  // namespace

// A page read whole and decoding on its decoder's thread.
struct PagePool::Page {
  explicit Page(const DecodeOptions& options) : decoder(options) {}
  PageDecoder decoder;
  std::string url;
  http::Client* transport = nullptr;
  Error read;  // the body could not be read: the walk ends at this page
  // The next link this page must name for the pages read after it to be
  // its followers; nullopt: unknown, nothing was asked for ahead.
  std::optional<std::string> expected;
  GetDevices page;
  Decoding decoding;  // ends, its page decoded, before the members above go
  std::future<Error> decoded;
};

PagePool::PagePool(const DecodeOptions& options) {
  for (auto& p : pages_) p = std::make_unique<Page>(options);
}
PagePool::~PagePool() = default;

namespace {

// One list's walk: its first URL, token, transports and decoders, the
// links requested so far, the requests sent and the pages read.
//
// Pages are read in page order on the calling thread; each is decoded on
// its pool page's thread while the next ones are read, up to kPages at once.
// One page at a time, the link a body names (NextLinkAhead) is requested
// as soon as the body is read. With pages derived from the first page's
// count and offset link, the next derived page is requested on the
// transport that just finished one. Either way a decoded page whose own
// next link is not the one asked for ahead has everything after it dropped
// and its link followed, one page at a time from then on.
class Walk {
 public:
  Walk(const std::string& url, const std::string& authorization, const std::string& secret,
       const std::vector<http::Client*>& transports, PagePool& pool, const PageSink& on_page,
       const std::atomic<bool>* stop)
      : url_(url), authorization_(authorization), secret_(secret), transports_(transports), pool_(pool),
        on_page_(on_page), stop_(stop) {
    for (size_t i = 0; i < PagePool::kPages; ++i) free_.push_back(&pool[i]);
  }
  // A walk that ended early may leave pages decoding; the pool's next walk
  // must find each thread free.
  ~Walk() {
    for (size_t i = 0; i < PagePool::kPages; ++i)
      if (pool_[i].decoded.valid()) pool_[i].decoded.wait();
  }

  Error Run() {
    if (transports_.size() == 1) return Follow(url_, *transports_[0]);
    // The first page alone: its count and next link say which pages follow.
    if (Error e = Check(url_)) return e;
    Result<GetDevices> first = GetNextPage(url_, authorization_, *transports_[0], pool_[0].decoder, secret_);
    if (!first.ok()) return first.error;
    on_page_(first.value);
    const std::string next = std::move(first.value.Next);
    if (next.empty()) return Ok();
    link_ = ParseOffsetLink(next);
    const char* why = nullptr;
    if (!MayFollowNextLink(url_, next)) {
      why = "the token may not go to the next link";
    } else if (!link_) {
      why = "the next link is not of the form limit=...&offset=...";
    } else if (first.value.Count <= link_->offset) {
      why = "the first page gives no count beyond its next link";
    }
    if (why != nullptr) {
      LogDebug("NetBox pages one at a time: ", why, ": ", http::RedactUrl(next));
      return Follow(next, *transports_[0]);
    }
    count_ = first.value.Count;
    offset_ = link_->offset;
    derived_ = true;
    for (http::Client* t : transports_) SendFollowing(t);
    return Pages();
  }

 private:
  struct Sent {
    http::Client* transport;
    std::string url;
  };

  bool Stopped() const { return stop_ != nullptr && stop_->load(); }

  bool MayRequest(const std::string& next) const {
    return MayFollowNextLink(url_, next) && !requested_.contains(next);
  }

  // The token and loop checks of a link about to be requested.
  Error Check(const std::string& next) {
    if (!MayFollowNextLink(url_, next)) {
      return Error(ErrorKind::kRefused,
                   "NetBox next link not followed, the token may not go there: " + http::RedactUrl(next));
    }
    if (!requested_.insert(next).second) {
      return Error(ErrorKind::kRefused,
                   "NetBox next link not followed, it was requested before in this walk: " + http::RedactUrl(next));
    }
    return Ok();
  }

  void Send(http::Client* transport, std::string link) {
    SendPage(*transport, link, authorization_);
    sent_.push_back({transport, std::move(link)});
  }

  // The next derived page, if the count leaves one.
  void SendFollowing(http::Client* transport) {
    if (offset_ >= count_) return;
    std::string link = link_->With(offset_);
    offset_ += link_->limit;
    requested_.insert(link);
    Send(transport, std::move(link));
  }

  Error Follow(const std::string& next, http::Client& transport) {
    if (Error e = Check(next)) return e;
    Send(&transport, next);
    return Pages();
  }

  // Reads the oldest request's body into a free slot, asks for the page
  // after it, and starts decoding it.
  void ReadOne() {
    PagePool::Page* s = free_.back();
    free_.pop_back();
    Sent r = std::move(sent_.front());
    sent_.pop_front();
    s->url = std::move(r.url);
    s->transport = r.transport;
    s->expected.reset();
    s->read = ReadPage(*r.transport, s->url, authorization_, s->decoder, secret_);
    order_.push_back(s);
    if (s->read) return;
    if (derived_) {
      SendFollowing(r.transport);
      s->expected = sent_.empty() ? "" : sent_.front().url;
    } else if (const std::optional<std::string_view> link = NextLinkAhead(s->decoder.Gathered())) {
      std::string ahead(*link);
      // A link the checks refuse is left for them to report in turn.
      if (ahead.empty()) {
        s->expected = ahead;
      } else if (MayRequest(ahead)) {
        s->expected = ahead;
        requested_.insert(ahead);
        Send(r.transport, std::move(ahead));
      }
    }
    s->decoded = s->decoding.Start(&s->decoder, &s->page);
  }

  // Every page read or asked for after the one just decoded.
  void DropAhead() {
    for (PagePool::Page* s : order_) {
      if (s->decoded.valid()) s->decoded.wait();
      requested_.erase(s->url);
      free_.push_back(s);
    }
    order_.clear();
    for (const Sent& r : sent_) requested_.erase(r.url);
    sent_.clear();  // each transport drops its request at its next one
  }

  Error Pages() {
    for (;;) {
      while (!free_.empty() && !sent_.empty() && (order_.empty() || !order_.back()->read)) {
        if (Stopped()) return Error(ErrorKind::kOther, "NetBox walk stopped");
        ReadOne();
      }
      if (order_.empty()) return Ok();
      PagePool::Page* s = order_.front();
      order_.pop_front();
      free_.push_back(s);
      // Failing here drops the pages read or asked for after it.
      if (s->read) return s->read;
      if (Error e = s->decoded.get()) return e;
      GetDevices& page = s->page;
      if (s->expected == page.Next) {
        on_page_(page);
        continue;
      }
      if (derived_) {
        // The list changed under us, or something rewrote the link: the
        // pages asked for ahead may not be the ones that follow.
        LogDebug("NetBox pages one at a time: the next link of ", http::RedactUrl(s->url), " is not ",
                 s->expected->empty() ? "empty" : http::RedactUrl(*s->expected));
        derived_ = false;
      }
      DropAhead();
      on_page_(page);
      if (page.Next.empty()) return Ok();
      if (Error e = Check(page.Next)) return e;
      Send(s->transport, std::move(page.Next));
    }
  }

  const std::string& url_;
  const std::string& authorization_;
  const std::string& secret_;
  const std::vector<http::Client*>& transports_;
  PagePool& pool_;
  const PageSink& on_page_;
  const std::atomic<bool>* stop_;
  std::unordered_set<std::string> requested_;
  std::optional<OffsetLink> link_;
  int64_t count_ = 0;
  int64_t offset_ = 0;
  bool derived_ = false;
  std::deque<Sent> sent_;     // requests not read yet, in page order
  std::deque<PagePool::Page*> order_;  // pages read, in page order
  std::vector<PagePool::Page*> free_;
};

// Metrics and the -debug entry of one page: a long walk shows its progress.
// A list without a count (cursor paging) shows "?" for it.
void ReportPage(std::string_view kind, int64_t page, size_t entries, size_t so_far,
                std::optional<int64_t> first_count) {
  telemetry::RecordsRead(telemetry::Source::kNetbox, entries);
  if (DebugLogging()) {
    LogDebug("NetBox page: ", kind, " ", std::to_string(page), " entries ", std::to_string(so_far), " of ",
             first_count ? std::to_string(*first_count) : "?");
  }
}

}  // namespace

Result<GetDevices> GetNextPage(const std::string& url, const std::string& authorization, http::Client& transport,
                               PageDecoder& decoder, const std::string& secret) {
  SendPage(transport, url, authorization);
  if (Error e = ReadPage(transport, url, authorization, decoder, secret)) return e;
  GetDevices page;
  if (Error e = decoder.Decode(&page)) return e;
  return page;
}

std::optional<std::string_view> NextLinkAhead(std::string_view body) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
  };
  auto text = [&](std::string_view* out) {  // a string without escapes
    if (i >= body.size() || body[i] != '"') return false;
    const size_t end = body.find_first_of("\"\\", i + 1);
    if (end == std::string_view::npos || body[end] != '"') return false;
    *out = body.substr(i + 1, end - i - 1);
    i = end + 1;
    return true;
  };
  blanks();
  if (i >= body.size() || body[i++] != '{') return std::nullopt;
  for (;;) {
    std::string_view key, value;
    blanks();
    if (!text(&key)) return std::nullopt;
    blanks();
    if (i >= body.size() || body[i++] != ':') return std::nullopt;
    blanks();
    const bool is_next = key.size() == 4 && (key[0] | 0x20) == 'n' && (key[1] | 0x20) == 'e' &&
                         (key[2] | 0x20) == 'x' && (key[3] | 0x20) == 't';
    if (body.substr(i, 4) == "null") {
      i += 4;
    } else if (i < body.size() && body[i] == '"') {
      if (!text(&value)) return std::nullopt;
    } else if (!is_next && i < body.size() && (body[i] == '-' || (body[i] >= '0' && body[i] <= '9'))) {
      while (i < body.size() && ((body[i] >= '0' && body[i] <= '9') || body[i] == '-')) ++i;
    } else {
      return std::nullopt;  // "results", or a form we do not read ahead
    }
    if (is_next) return value;
    blanks();
    if (i >= body.size() || body[i++] != ',') return std::nullopt;
  }
}

Error GetPaginatedResults(const std::string& url, const std::string& authorization,
                          const std::vector<http::Client*>& transports, PagePool& pool,
                          const PageSink& on_page, const std::string& secret, const std::atomic<bool>* stop) {
  // REQUIRES: at least one transport.
  assert(!transports.empty());
  return Walk(url, authorization, secret, transports, pool, on_page, stop).Run();
}

Result<Entities> GetNetboxEntities(std::string_view kind, const Config& config, const std::atomic<bool>* stop,
                                   PagePool* pool) {
  const std::string url = FirstPageUrl(kind, config);
  if (url.empty()) {
    const std::string base =
        std::string(config.Netbox.Ssl ? "https" : "http") + "://" + CheckIfEnvVar(config.Netbox.Fqdn);
    return Error(ErrorKind::kConfig, "invalid NetBox URL: " + http::RedactUrl(base));
  }
  const std::string token = CheckIfEnvVar(config.Netbox.Token);
  const std::string authorization = AuthorizationText(token);
  http::Options options;
  options.insecure_tls = config.Netbox.AcceptSelfSigned;
  // One transport, and so one connection, per request in flight.
  std::vector<std::unique_ptr<http::Client>> clients;
  std::vector<http::Client*> transports;
  for (int64_t i = 0; i < std::max<int64_t>(config.Netbox.Parallel, 1); ++i) {
    clients.push_back(std::make_unique<http::Client>(options));
    transports.push_back(clients.back().get());
  }
  Entities entities;
  std::optional<PagePool> own;
  if (pool == nullptr) pool = &own.emplace(DecodeOptionsOf(config.Netbox));
  // Each page is reduced as soon as it is decoded, so only one page of raw
  // entries is held at a time; the order is the pages' order all the same.
  int64_t pages = 0;
  std::optional<int64_t> first_count;
  Error end = GetPaginatedResults(
      url, authorization, transports, *pool,
      [&](GetDevices& page) {
        if (++pages == 1) {
          // A null or missing count reads 0: only a page with nothing in
          // it and nothing after it has the count 0.
          if (page.Count > 0 || (page.Results.empty() && page.Next.empty())) first_count = page.Count;
          // The list's size as the first page gives it, within reason: growing
          // the list page by page moves every entity again and again.
          constexpr int64_t kMaxReserve = 1 << 20;
          entities.reserve(static_cast<size_t>(std::clamp<int64_t>(page.Count, 0, kMaxReserve)));
        }
        AddEntities(kind, page, config.Netbox.Labels.size(), &entities);
        ReportPage(kind, pages, page.Results.size(), entities.size(), first_count);
      },
      token, stop);
  return {std::move(entities), std::move(end)};
}

}  // namespace sdsync::netbox
