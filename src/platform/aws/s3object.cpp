// GetObject: the signed GET of SendS3Request, and the object's body pulled
// by its owner while it arrives.
#include <memory>

#include "platform/aws/aws.h"
#include "platform/aws/s3_internal.h"
#include "platform/http/http.h"

namespace sdsync::aws {
namespace {

// Opens an object with a signed GET and lets the caller pull its body piece by piece. GetObject
// hands the open response to an ObjectBody, whose Read passes bytes on until the body ends, fails
// or is closed. The outcome is stored once and the transfer dropped; later calls of Read and
// Finish answer from that stored outcome.
constexpr size_t kDrainSize = 64 * 1024;

class ObjectBody : public ObjectStream {
 public:
  // The encoding is copied now because End destroys the body, and its head with it.
  ObjectBody(S3Response response, std::string what) : response_(std::move(response)), what_(std::move(what)) {
    if (const std::string* encoding = response_.body->head().Find("Content-Encoding")) encoding_ = *encoding;
  }
  ~ObjectBody() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (done_) {
      if (end_) return end_;
      return size_t{0};
    }
    Result<size_t> got = response_.body->Read(buf, n);
    if (!got.ok()) {
      End(got.error.WithMessage(
          what_ + ": " + http::ScrubSecrets("connection failed: " + got.error.message(), response_.secrets)));
      return end_;
    }
    // A read into an empty buffer also yields 0, so just a zero for n > 0 marks the end of the
    // object.
    if (got.value == 0 && n > 0) End(Ok());
    bytes_ += got.value;
    return got;
  }

  // Reads and discards what is left, since just reaching the end shows whether the transfer
  // succeeded; the discarded bytes still count in bytes_received.
  Error Finish() override {
    if (!done_) {
      auto buf = std::make_unique<char[]>(kDrainSize);
      while (!done_) (void)Read(buf.get(), kDrainSize);
    }
    return end_;
  }

  void Close() override {
    // An outcome already stored is kept, so closing after a complete read does not turn success
    // into an error.
    if (!done_) End(Error(ErrorKind::kOther, what_ + ": stream closed"));
    response_.client.reset();
  }

  uint64_t bytes_received() const override { return bytes_; }
  const std::string& content_encoding() const override { return encoding_; }

 private:
  // A finished transfer leaves its connection idle in the client until
  // Close; an unfinished one is dropped with its connection.
  void End(Error end) {
    done_ = true;
    end_ = std::move(end);
    response_.body.reset();
  }

  S3Response response_;
  std::string what_;
  std::string encoding_;
  bool done_ = false;
  Error end_;
  uint64_t bytes_ = 0;
};

}  // namespace

Result<std::unique_ptr<ObjectStream>> GetObject(const S3Client& client, const std::string& bucket,
                                                const std::string& key) {
  S3Call call;
  call.what = "S3 GetObject s3://" + bucket + "/" + key;
  call.method = "GET";
  Result<S3Response> sent = SendS3Request(client, bucket, key, call);
  if (!sent.ok()) return sent.error;
  return std::unique_ptr<ObjectStream>(std::make_unique<ObjectBody>(std::move(sent.value), call.what));
}

}  // namespace sdsync::aws
