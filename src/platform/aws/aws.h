// The small cloud layer the S3 job stands on: standard configuration loading
// (region, credential chain, endpoint settings), an S3 client with its region
// replaced, S3 Select with its streamed event response, and GetObject with
// its body pulled while it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/io/byte_source.h"
#include "platform/status/status.h"

namespace sdsync::aws {

class CredentialsProvider;  // credentials.h; resolves lazily, caches, refreshes

// Everything the standard loading found. Cheap to copy; copies share the
// credential cache.
struct AwsConfig {
  std::string region;        // AWS_REGION, AWS_DEFAULT_REGION, then the profile's region
  std::string profile;       // AWS_PROFILE or "default"
  std::string s3_endpoint;   // AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, profile settings; empty: AWS
  bool s3_path_style = false;  // the profile's s3 sub-section: addressing_style = path
  int max_attempts = 3;        // AWS_MAX_ATTEMPTS or the profile's max_attempts (1 to 10)
  std::shared_ptr<CredentialsProvider> credentials;
};

// Reads the environment and the shared config and credentials files. Fails
// only for a malformed shared file or an AWS_PROFILE that names no profile;
// credentials are resolved at the first request, and their absence is an
// error of that request.
Result<AwsConfig> LoadDefaultConfig();

// Told of every S3 answer, retries included: the request URL (no query),
// the status and its text ("404 Not Found"), or 0 and "" when no response
// came. Runs on the requesting thread.
using ResponseObserver = std::function<void(const std::string& url, int status, const std::string& status_text)>;

struct S3Client {
  AwsConfig config;
  std::string region;  // the one S3 requests use; empty fails every request
  ResponseObserver on_response;  // may be empty
  // Each key's whole time, in ms: every attempt, wait and the response's
  // body share it. 0: no limit.
  long request_time_limit_ms = 0;
};

// The client with its region replaced by region, unconditionally.
S3Client NewS3Client(const AwsConfig& config, std::string region);

enum class SelectFormat { kCsv, kJson };

// The fields of a SelectObjectContent request that the service sets.
struct SelectRequest {
  std::string bucket;
  std::string key;  // sent as it stands (URI-encoded in the path, nothing normalised)
  std::string expression;       // "SELECT * FROM S3Object"
  std::string expression_type;  // "SQL"
  SelectFormat input = SelectFormat::kCsv;  // JSON: Type DOCUMENT
  std::string file_header_info;  // CSV input only: NONE, IGNORE or USE; always sent, even when empty
  std::string field_delimiter;   // CSV input only; always sent, even when empty
  std::string record_delimiter;  // CSV input only; always sent, even when empty
  SelectFormat output = SelectFormat::kCsv;  // no output fields are set
};

enum class EventType { kRecords, kStats, kProgress, kCont, kEnd, kOther };

struct Event {
  EventType type = EventType::kOther;
  std::string name;     // the :event-type header as received
  std::string payload;  // Records: the bytes of the result
};

// The response of one S3 Select request, decoded while it arrives: each
// Next pulls the HTTP body on the caller's thread (no thread of its own), so
// memory stays bounded (curl's buffer plus the frame being decoded) and a
// reader that lags holds the service back through TCP flow control.
//
// One thread owns the stream and makes every call.
class SelectStream {
 public:
  virtual ~SelectStream() = default;
  // The next event in arrival order: true with *event set, false once the
  // delivery has ended. After the End event it is false with no error;
  // otherwise the error says why ("<request>: error event InternalError:
  // ...", "<request>: response ended before the End event", "<request>:
  // stream closed", ...), with no secret in it. Every later call returns the
  // same.
  [[nodiscard]] virtual Result<bool> Next(Event* event) = 0;
  // Ends the delivery ("<request>: stream closed" unless it had ended) and
  // releases the connection. Idempotent.
  virtual void Close() = 0;
  // Response body bytes read so far (the event stream as received).
  virtual uint64_t bytes_received() const { return 0; }
};

// The Records payloads of a stream, in arrival order, as one run of bytes
// for a decoder. The data ends (0) at the End event; a delivery that ended
// otherwise is the stream's error, from that Read on (io::ByteSource).
// Lives on the stream owner's thread.
class SelectRecords : public io::ByteSource {
 public:
  explicit SelectRecords(SelectStream& stream) : stream_(stream) {}
  Result<size_t> Read(char* buf, size_t n) override;
  // Takes the rest of the delivery (a decoder may stop before the end), so
  // the transfer is done and its connection released, and returns how the
  // delivery ended: no error after End.
  [[nodiscard]] Error Finish();

 private:
  void Take();  // the next event into event_, or the end
  SelectStream& stream_;
  Event event_;
  size_t offset_ = 0;
  bool ended_ = false;
  Error end_;
};

// Sends the request (signed, retried in the SDKs' standard mode while no event
// has been read) and returns the stream once the service answered 200. The
// stream has its own connection, which lives until the stream is closed or
// destroyed. Errors
// read like "S3 SelectObjectContent bucket/key: NoSuchKey: <message> (HTTP
// 404, request id <id>)".
Result<std::unique_ptr<SelectStream>> SelectObjectContent(const S3Client& client,
                                                          const SelectRequest& request);

// The body of one GetObject response, pulled on the owner's thread as it
// arrives (curl's buffer and the caller's are all it holds). One thread owns
// it and makes every call.
class ObjectStream : public io::ByteSource {
 public:
  // The object's bytes; 0 at the end of the body. A transfer that broke off
  // (connection reset, body short of its Content-Length, stall) or was closed
  // is an error ("S3 GetObject s3://bucket/key: connection failed: ...",
  // "...: stream closed"), with no secret in it, from that Read on
  // (io::ByteSource).
  Result<size_t> Read(char* buf, size_t n) override = 0;
  // Takes and drops the rest of the body (a decoder may stop early), so the
  // transfer is done and its connection idle, and says how the body ended:
  // no error at its end.
  [[nodiscard]] virtual Error Finish() = 0;
  // Drops the transfer if unfinished and releases the connection.
  // Idempotent.
  virtual void Close() = 0;
  // Body bytes read so far (owner thread).
  virtual uint64_t bytes_received() const = 0;
  // The response's Content-Encoding as sent; empty without one. The bytes
  // are passed on as they came, never decoded.
  virtual const std::string& content_encoding() const = 0;
};

// Sends a signed GET of the object (same credentials, region, addressing,
// retries and error texts as SelectObjectContent; retried only before any
// body byte) and returns its body once the service answered 200. The stream
// has its own connection, which lives until the stream is closed or
// destroyed. Errors read like "S3 GetObject s3://bucket/key: NoSuchKey:
// <message> (HTTP 404, request id <id>)".
Result<std::unique_ptr<ObjectStream>> GetObject(const S3Client& client, const std::string& bucket,
                                                const std::string& key);

}  // namespace sdsync::aws
