// S3 Select: endpoint and path of the object, the request XML, the signed
// request with standard-mode retries (GetObject's too), and the event stream
// read while it arrives.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pugixml.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "config/request_limit.h"
#include "platform/aws/aws.h"
#include "platform/aws/credentials.h"
#include "platform/aws/eventstream.h"
#include "platform/aws/s3.h"
#include "platform/aws/transport.h"
#include "platform/http/http.h"

namespace sdsync::aws {
namespace {

// Runs an S3 Select query and delivers its result as events or as plain record bytes.
// SelectObjectContent builds the XML body, SendS3Request signs and sends it until a 200 head
// arrives, and the open body moves into a Stream. Next feeds the body to the frame decoder and
// returns events until a reason to end is recorded; SelectRecords calls Next and keeps the
// payloads of Records events. In Stream, read_mu_ is held across reading and mu_ guards the end
// state; where both are held, read_mu_ is taken first.
bool ValidRegion(const std::string& r) {
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The status alone settles 5xx, 429 and 0; the code matters for the rest, so a 400 with
// RequestTimeout is retried and a 403 with AccessDenied is not.
bool Retryable(long status, const std::string& code) {
  static const char* const kCodes[] = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
      "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled",
      "SlowDown", "PriorRequestNotComplete", "EC2ThrottledException", "RequestTimeout", "RequestTimeoutException",
      "InternalError"};
  if (status == 0 || status >= 500 || status == 429) return true;
  for (const char* c : kCodes)
    if (code == c) return true;
  return false;
}

// Searches the whole tree, so the element is found at any depth. A body that does not parse, or
// has no Code, gives "", which matches no retryable code and leaves the decision to the status.
std::string XmlCode(const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return "";
  return doc.find_node([](pugi::xml_node n) { return std::string_view(n.name()) == "Code"; }).child_value();
}

// Full jitter: a random wait below min(20 s, 2^(attempt-1) s).
std::chrono::milliseconds Backoff(int attempt) {
  // One generator per thread, so concurrent requests need no lock around it.
  static thread_local std::mt19937 rng{std::random_device{}()};
  // The caps run 1000, 2000, 4000, 8000 and 16000 ms, then 20000 from attempt 6 on, where 1000 *
  // 32 is cut down. Limiting the exponent to 5 also keeps the shift in range for large attempt
  // numbers.
  double cap = std::min(20000.0, 1000.0 * (1 << std::min(attempt - 1, 5)));
  return std::chrono::milliseconds(static_cast<long>(std::uniform_real_distribution<double>(0, cap)(rng)));
}

// An unknown name is not an error: the event is still delivered as kOther, with its name.
EventType TypeOf(std::string_view name) {
  if (name == "Records") return EventType::kRecords;
  if (name == "Stats") return EventType::kStats;
  if (name == "Progress") return EventType::kProgress;
  if (name == "Cont") return EventType::kCont;
  if (name == "End") return EventType::kEnd;
  return EventType::kOther;
}

constexpr size_t kReadSize = 256 * 1024;

// Owned by the job thread, which alone calls Next and destroys it. Close
// from another thread only flags the end and cancels the body (the one
// curl call that is safe across threads); the owner releases the client.
class Stream : public SelectStream {
 public:
  Stream(std::unique_ptr<http::Client> client, std::unique_ptr<http::Body> body, std::string what,
         std::vector<std::string> secrets)
      : client_(std::move(client)), body_(std::move(body)), what_(std::move(what)), secrets_(std::move(secrets)) {}
  ~Stream() override { Close(); }

  // Each pass checks for an end, then the decoded messages, then a decoder fault, and reads more
  // bytes just when none of these applies. Returns true with an event, or false once delivery is
  // over, with an error unless the End event was the reason.
  Result<bool> Next(Event* event) override {
    std::lock_guard<std::mutex> reading(read_mu_);
    for (;;) {
      // Checked before the queue, so messages still decoded are not delivered after Close or after
      // the End event.
      if (Error end; Over(&end)) {
        DropBody();
        return {false, std::move(end)};
      }
      EventMessage m;
      // Taken before the decoder's fault is looked at, so frames that arrived whole ahead of a bad
      // one still reach the caller.
      if (decoder_.Pop(&m)) {
        std::string_view kind = m.Header(":message-type");
        if (kind == "event") {
          event->name = std::string(m.Header(":event-type"));
          event->type = TypeOf(event->name);
          event->payload = std::move(m.payload);
          // The End event itself is returned as an event; it is the following call that returns
          // false without an error.
          if (event->type == EventType::kEnd) Finish("");
          return {true, Ok()};
        }
        if (kind == "error") {
          // Finish just records the reason; the next pass finds it through Over and returns it.
          Finish("error event " + std::string(m.Header(":error-code")) + ": " + std::string(m.Header(":error-message")));
          continue;
        }
        if (kind == "exception") {
          // Cut to 512 bytes to bound the length of the error text.
          Finish("exception " + std::string(m.Header(":exception-type")) + ": " + m.payload.substr(0, 512));
          continue;
        }
        continue;  // a message kind of no meaning here
      }
      if (decoder_.error()) {
        Finish(decoder_.error().message());
        continue;
      }
      if (!buffer_) buffer_ = std::make_unique<char[]>(kReadSize);
      Result<size_t> got = body_->Read(buffer_.get(), kReadSize);
      // If Close came first, Finish changes nothing here and the error stays "stream closed".
      if (!got.ok()) {
        Finish("connection failed: " + got.error.message());
        continue;
      }
      // The body ended although no End event was seen, since that would have stopped the loop
      // earlier. Partial tells a frame cut in the middle from a stop between frames; both are
      // errors, as the result may be incomplete.
      if (got.value == 0) {
        Finish(decoder_.Partial() ? "response ended inside an event message" : "response ended before the End event");
        continue;
      }
      // Counts bytes of the body as received, framing included, not record bytes. Relaxed order is
      // enough because no other data depends on the counter.
      bytes_received_.fetch_add(got.value, std::memory_order_relaxed);
      (void)decoder_.Feed(std::string_view(buffer_.get(), got.value));  // a fault stays in decoder_.error()
    }
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A reason recorded earlier stands, so closing after the End event does not turn a complete
      // result into an error.
      if (!done_) {
        done_ = true;
        reason_ = "stream closed";
      }
    }
    // With the owner inside Next, the canceled read returns at once and
    // Next drops the transfer on its way out; the owner's destructor (or a
    // later Close) releases the client.
    if (read_mu_.try_lock()) {
      // Reached just when the try_lock shows that no Next is running, as Next uses body_ without
      // holding mu_. A blocking lock would make Close wait for the read in progress.
      Release();
      read_mu_.unlock();
    }
  }

  uint64_t bytes_received() const override { return bytes_received_.load(std::memory_order_relaxed); }

 private:
  // The first reason to end wins; "" is the End event.
  void Finish(std::string reason) {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
    // Error events and exceptions quote text from the server, so the reason passes through
    // ServerText with the request's secrets before it is kept.
    reason_ = http::ServerText(reason, secrets_);
  }

  // True once the delivery ended; *end then says why unless it was End.
  bool Over(Error* end) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!done_) return false;
    // With an empty reason *end keeps its default value, which Next returns as success.
    if (!reason_.empty()) *end = Error(what_ + ": " + reason_);
    return true;
  }

  // An unfinished transfer is dropped with its connection; a finished one
  // left its connection idle in client_, open until Close.
  void DropBody() {
    // body_ is null from here on. That is sound because done_ is not cleared again, so later calls
    // of Next return before they reach the read.
    std::lock_guard<std::mutex> lock(mu_);
    body_.reset();
  }

  // Drops the transfer, then the client that owns the handles.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    body_.reset();
    client_.reset();
  }

  std::mutex read_mu_;  // held by the owner inside Next
  mutable std::mutex mu_;  // done_, reason_, and body_/client_ being reset
  std::unique_ptr<http::Client> client_;
  std::unique_ptr<http::Body> body_;  // uses client_'s handles: reset first
  std::string what_;
  std::vector<std::string> secrets_;
  EventStreamDecoder decoder_;
  // Allocated by the first read and reused by the later ones.
  std::unique_ptr<char[]> buffer_;
  bool done_ = false;
  // Has a meaning just when done_ is true; empty then stands for a normal end.
  std::string reason_;
  // Atomic so that progress can be read while Next is adding to it.
  std::atomic<uint64_t> bytes_received_{0};
};

// Appends text escaped for XML character data, control bytes as references.
void AppendEscaped(std::string* out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&apos;"; break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and be taken for a control byte. CR becomes "&#13;", while bytes from 0x80 up pass
        // unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          *out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
        } else {
          *out += c;
        }
    }
  }
}

}  // namespace

// Requires 3 to 63 lower-case letters, digits, hyphens and dots, a letter or digit at both ends,
// and no empty label or label edged by a hyphen. "my.logs-1" passes; "My-logs", "a..b" and "a.-b"
// do not.
bool IsDnsCompatibleBucket(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(b.front()) || !alnum(b.back())) return false;
  if (b.find("..") != std::string::npos || b.find(".-") != std::string::npos || b.find("-.") != std::string::npos)
    return false;
  // Four dotted numbers satisfy the rules above, yet would not work as a bucket label in a host
  // name.
  return !IsIpAddress(b);
}

// Puts the bucket in the host or in the path and keeps any path of the configured endpoint in
// front. With endpoint path "/base/", bucket "logs" and key "a b", the raw path is "/base/logs/a
// b" in path style and "/base/a b" otherwise.
Result<ObjectLocation> LocateObject(const S3Client& client, const std::string& bucket, const std::string& key) {
  if (client.region.empty()) return {{}, Error("no region set for the S3 client")};
  // The region becomes part of the default host name, so characters such as "/" or "." must not
  // get into it. It is checked with a configured endpoint too, because the signature uses it.
  if (!ValidRegion(client.region)) return {{}, Error("invalid region \"" + client.region + "\"")};
  if (bucket.empty()) return {{}, Error("empty bucket name")};
  UrlParts base;
  if (client.config.s3_endpoint.empty()) {
    base.scheme = "https";
    base.host = "s3." + client.region + (client.region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com");
  } else {
    auto u = ParseUrl(client.config.s3_endpoint);
    if (!u.ok()) return {{}, Error("S3 endpoint: " + u.error.message())};
    base = u.value;
  }
  std::string prefix = base.path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // A dotted bucket is a problem under https because a wildcard certificate covers a single label;
  // over http it can still go in front of the host.
  bool path_style = client.config.s3_path_style || !IsDnsCompatibleBucket(bucket) ||
                    (base.scheme == "https" && bucket.find('.') != std::string::npos) || IsIpAddress(base.host) ||
                    http::IsLoopbackHost(base.host);
  ObjectLocation loc;
  if (path_style) {
    loc.authority = base.Authority();
    loc.path = prefix + "/" + bucket + "/" + key;
  } else {
    loc.authority = bucket + "." + base.Authority();
    loc.path = prefix + "/" + key;
  }
  // Just the URL is encoded; loc.path stays raw because SendS3Request passes it to the signer in
  // that form.
  loc.url = base.scheme + "://" + loc.authority + UriEncode(loc.path, true);
  return {std::move(loc), Ok()};
}

// Builds the tree with pugixml, then serializes it with the local Writer. The input is CSV with
// the request's delimiters or a JSON document.
std::string SelectRequestXml(const SelectRequest& r) {
  // pugixml builds the tree; its writer leaves CR, LF and TAB raw, so the
  // text of each element is written by AppendEscaped instead.
  pugi::xml_document doc;
  auto root = doc.append_child("SelectObjectContentRequest");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  root.append_child("Expression").append_child(pugi::node_pcdata).set_value(r.expression.c_str());
  root.append_child("ExpressionType").append_child(pugi::node_pcdata).set_value(r.expression_type.c_str());
  auto in = root.append_child("InputSerialization");
  if (r.input == SelectFormat::kCsv) {
    auto csv = in.append_child("CSV");
    // USE lets the expression name columns by the header line of the file.
    csv.append_child("FileHeaderInfo").append_child(pugi::node_pcdata).set_value("USE");
    csv.append_child("RecordDelimiter").append_child(pugi::node_pcdata).set_value(r.record_delimiter.c_str());
    csv.append_child("FieldDelimiter").append_child(pugi::node_pcdata).set_value(r.field_delimiter.c_str());
  } else {
    in.append_child("JSON").append_child("Type").append_child(pugi::node_pcdata).set_value("DOCUMENT");
  }
  auto out = root.append_child("OutputSerialization");
  // No output delimiters are set, so S3 applies its defaults.
  out.append_child(r.output == SelectFormat::kCsv ? "CSV" : "JSON").append_child(pugi::node_pcdata);

  // Written by hand so the exact bytes of each value (NUL aside) survive.
  std::string xml;
  // A static member function can call itself by name, which the walk down the tree needs.
  struct Writer {
    static void Node(std::string* x, pugi::xml_node n) {
      // Text nodes are the leaves: they have no tags and end the recursion.
      if (n.type() == pugi::node_pcdata) {
        AppendEscaped(x, n.value());
        return;
      }
      *x += "<";
      *x += n.name();
      for (auto a : n.attributes()) {
        *x += " ";
        *x += a.name();
        *x += "=\"";
        AppendEscaped(x, a.value());
        *x += "\"";
      }
      *x += ">";
      for (auto c : n.children()) Node(x, c);
      *x += "</";
      *x += n.name();
      *x += ">";
    }
  };
  // Starts at the root element, not at the document, so no XML declaration is written.
  Writer::Node(&xml, root);
  return xml;
}

// Tries up to max_attempts times. A 200 hands client, body and secrets to the caller; connection
// failures and retryable answers go round again; a credentials failure or any other answer returns
// at once.
Result<S3Response> SendS3Request(const S3Client& client, const std::string& bucket, const std::string& key,
                                 const S3Call& call) {
  auto fail = [&](const std::string& text) { return Result<S3Response>{{}, Error(call.what + ": " + text)}; };
  auto loc = LocateObject(client, bucket, key);
  if (!loc.ok()) return fail(loc.error.message());
  if (!client.config.credentials) return fail("no credentials provider");
  // Computed once, since the body is the same for each attempt.
  const std::string body_hash = Sha256Hex(call.body);
  std::string url = loc.value.url;
  for (size_t i = 0; i < call.query.size(); ++i) {
    const auto& [name, value] = call.query[i];
    url += (i == 0 ? "?" : "&") + UriEncode(name, false);
    // A parameter without a value is written without "=", so the query of SelectObjectContent
    // becomes "?select&select-type=2".
    if (!value.empty()) url += "=" + UriEncode(value, false);
  }
  const int attempts = client.config.max_attempts;
  // The key's whole time: every attempt, wait and the response's body share
  // one limit, and a retry starts only while time is left for it.
  const auto started = std::chrono::steady_clock::now();
  const long limit_ms = RequestTimeLimitMs();
  auto left_ms = [&] {
    return limit_ms - static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count());
  };
  // Its own client, so its connection is its own until the response is
  // dropped.
  auto http_client = std::make_unique<http::Client>(ClientOptions(10000, 0));
  std::string last;
  int made = 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      const auto wait = Backoff(attempt - 1);
      // A wait that would use up the remaining time is not begun: with 1500 ms left, a wait of
      // 1600 ms ends the loop and the last failure is reported at once.
      if (wait.count() >= left_ms()) break;
      std::this_thread::sleep_for(wait);
    }
    // Checked again because the sleep may last longer than asked and the first attempt has no wait
    // before it.
    if (left_ms() <= 0) break;
    // Asked for on each attempt, so a retry can sign with credentials renewed in the meantime.
    auto creds = client.config.credentials->Get();
    if (!creds.ok()) return fail(creds.error.message());
    const SigningKeys& keys = creds.value.keys;
    // Copies, because creds ends with this pass while a successful response keeps the secrets for
    // scrubbing later errors.
    std::vector<std::string> secrets = {keys.secret_access_key, keys.session_token};
    SignInput in;
    in.method = call.method;
    in.path = loc.value.path;
    in.query = call.query;
    in.headers = {{"Host", loc.value.authority}};
    if (!call.content_type.empty()) in.headers.emplace_back("Content-Type", call.content_type);
    in.payload_hash = body_hash;
    in.region = client.region;
    in.service = "s3";
    // Taken anew for each attempt, as a SigV4 signature is accepted just for a limited time around
    // its date.
    in.time = std::time(nullptr);
    in.content_sha256_header = true;
    Signature sig = SignV4(in, keys);
    HttpRequest req;
    req.method = call.method;
    req.url = url;
    req.headers = in.headers;
    // The signer's own headers must be sent along with those it was given, or the signature would
    // not match the request.
    req.headers.insert(req.headers.end(), sig.added_headers.begin(), sig.added_headers.end());
    req.headers.emplace_back("Authorization", sig.authorization);
    req.body = call.body;
    // Counts requests really sent, which can be fewer than the loop's passes when time runs out.
    ++made;
    http::Request hreq = ToHttp(req);
    hreq.timeout_ms = limit_ms;
    // Time is measured from the start of the whole call, so a retry does not get a fresh limit.
    hreq.since = started;
    Result<std::unique_ptr<http::Body>> opened = http_client->Open(hreq);
    // Called for each attempt, with status 0 and an empty text when no answer came.
    if (client.on_response) {
      client.on_response(loc.value.url, opened.ok() ? static_cast<int>(opened.value->head().status) : 0,
                         opened.ok() ? opened.value->head().status_text : std::string());
    }
    if (!opened.ok()) {
      last = Scrub("connection failed: " + opened.error.message(), secrets);
      if (opened.error.Is(ErrorKind::kTimedOut)) break;  // the key's time is used up
      continue;
    }
    const long status = opened.value->head().status;
    // The client moves out together with the body that uses it; the function returns here, so no
    // later attempt needs it.
    if (status == 200) return {{std::move(http_client), std::move(opened.value), std::move(secrets)}, Ok()};
    const std::string* id = opened.value->head().Find("x-amz-request-id");
    const std::string request_id = id == nullptr ? "" : *id;
    // A body cut short still names what came of it.
    const std::string err_body = ReadSmallBody(*opened.value).value;
    // The request id and the error text are copies by now, so the response can go before the
    // client opens the next one.
    opened.value.reset();
    const std::string code = XmlCode(err_body);
    last = XmlErrorText(err_body, status, request_id, secrets);
    if (!Retryable(status, code)) return fail(last);
  }
  return fail(last + (made > 1 ? " (after " + std::to_string(made) + " attempts)" : ""));
}

// Returns as soon as the 200 head is in, before any record is read; a query that fails later shows
// up as an error from Stream::Next.
Result<std::unique_ptr<SelectStream>> SelectObjectContent(const S3Client& client, const SelectRequest& request) {
  S3Call call;
  call.what = "S3 SelectObjectContent s3://" + request.bucket + "/" + request.key;
  call.method = "POST";
  call.query = {{"select", ""}, {"select-type", "2"}};
  call.content_type = "application/xml";
  call.body = SelectRequestXml(request);
  Result<S3Response> sent = SendS3Request(client, request.bucket, request.key, call);
  if (!sent.ok()) return {nullptr, std::move(sent.error)};
  return {std::make_unique<Stream>(std::move(sent.value.client), std::move(sent.value.body), call.what,
                                   std::move(sent.value.secrets)),
          Ok()};
}

// Copies from the current Records payload and fetches the next event when it is used up. A return
// of 0 for a non-empty buffer means delivery ended, for good or bad reasons alike; Finish tells
// which.
Result<size_t> SelectRecords::Read(char* buf, size_t n) {
  while (offset_ == event_.payload.size()) {
    if (ended_) return {0, Ok()};
    event_.payload.clear();
    offset_ = 0;
    Result<bool> next = stream_.Next(&event_);
    if (!next.value) {
      ended_ = true;
      end_ = std::move(next.error);
      event_.payload.clear();
      return {0, Ok()};
    }
    // Emptying the payload of Stats, Progress and other events keeps the loop going, so their
    // bytes do not mix with the records.
    if (event_.type != EventType::kRecords) event_.payload.clear();
  }
  // A payload larger than the buffer is spread over calls: 10 bytes read with n = 4 come out as 4,
  // 4 and 2.
  const size_t take = std::min(n, event_.payload.size() - offset_);
  std::memcpy(buf, event_.payload.data() + offset_, take);
  offset_ += take;
  return {take, Ok()};
}

// Reads and discards the remaining events, because just the end of the stream shows whether the
// result was complete. Once ended_ is set, further calls return the same end_ without touching the
// stream.
Error SelectRecords::Finish() {
  while (!ended_) {
    Result<bool> next = stream_.Next(&event_);
    if (!next.value) {
      ended_ = true;
      end_ = std::move(next.error);
    }
  }
  event_.payload.clear();
  offset_ = 0;
  return end_;
}

}  // namespace sdsync::aws
