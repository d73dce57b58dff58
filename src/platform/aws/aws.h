// The small cloud layer the S3 job stands on: standard configuration loading
// (region, credential chain, endpoint settings), an S3 client with its region
// replaced, and S3 Select with its streamed event response.
#pragma once

#include <chrono>
#include <memory>
#include <string>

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

struct S3Client {
  AwsConfig config;
  std::string region;  // the one S3 requests use; empty fails every request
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
  SelectFormat input = SelectFormat::kCsv;  // CSV: FileHeaderInfo USE; JSON: Type DOCUMENT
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

// Why the delivery of events ended.
enum class StreamEnd {
  kNotYet,      // still delivering
  kEndEvent,    // the End event arrived: the result is complete
  kErrorEvent,  // an error or exception message (error() has code and message)
  kBroken,      // the connection failed or the body stopped before End
  kDecode,      // a frame failed its checksum or is malformed
  kClosed,      // Close() was called
};

// The response of one S3 Select request. Bytes are decoded while they arrive;
// the transfer runs on its own thread and is held back when the reader lags,
// so memory stays bounded (1 MiB queued plus the frame being decoded).
//
// A pump loops `while (stream->Next(&e))` and writes Records payloads; once
// Next returned false, ended() != kEndEvent means the result is incomplete
// and error() says why ("<request>: error event InternalError: ...",
// "<request>: response ended before the End event", ...).
class SelectStream {
 public:
  virtual ~SelectStream() = default;
  // The next event in arrival order, or false once delivery has ended (then
  // ended() and error() say why). After an End event, later Next calls
  // return false.
  virtual bool Next(Event* event) = 0;
  // Aborts the transfer and releases the connection. Safe from any thread,
  // also while another thread waits in Next; idempotent.
  virtual void Close() = 0;
  virtual StreamEnd ended() const = 0;
  // Empty after a normal End; otherwise the reason as text (never secrets).
  virtual Error error() const = 0;
};

// Sends the request (signed, retried in the SDKs' standard mode while no event
// has been read) and returns the stream once the service answered 200. Errors
// read like "S3 SelectObjectContent bucket/key: NoSuchKey: <message> (HTTP
// 404, request id <id>)".
Result<std::unique_ptr<SelectStream>> SelectObjectContent(const S3Client& client,
                                                          const SelectRequest& request);

}  // namespace sdsync::aws
