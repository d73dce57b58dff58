// The service side of the differential credentials test: loads the AWS
// configuration from the environment as a run does, builds the S3 client with
// the given region and sends one S3 Select request. Prints "ok" or the error.
#include <cstdio>
#include <string>

#include "platform/aws/aws.h"

int main(int argc, char** argv) {
  using namespace sdsync::aws;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s region bucket key\n", argv[0]);
    return 2;
  }
  auto cfg = LoadDefaultConfig();
  if (!cfg.ok()) {
    std::printf("load: %s\n", cfg.error.message().c_str());
    return 0;
  }
  S3Client client = NewS3Client(cfg.value, argv[1]);
  SelectRequest req;
  req.bucket = argv[2];
  req.key = argv[3];
  req.expression = "SELECT * FROM S3Object";
  req.expression_type = "SQL";
  auto stream = SelectObjectContent(client, req);
  if (!stream.ok()) {
    std::printf("request: %s\n", stream.error.message().c_str());
    return 0;
  }
  Event e;
  sdsync::Result<bool> more;
  do more = stream.value->Next(&e);
  while (more.ok() && more.value);
  std::printf("%s\n", more.ok() ? "ok" : "stream failed");
  return 0;
}
