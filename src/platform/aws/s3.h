// S3 request details below the public interface: the endpoint and path of an
// object, and the SelectObjectContent request body.
#pragma once

#include <string>

#include "platform/aws/aws.h"
#include "platform/aws/credentials.h"
#include "platform/status/status.h"

namespace sdsync::aws {

struct ObjectLocation {
  std::string url;        // scheme://authority + encoded path (no query)
  std::string authority;  // the Host header
  std::string path;       // raw path: "/<key>" or "/<bucket>/<key>"
};

// Virtual-hosted https://<bucket>.s3.<region>.amazonaws.com by default;
// path-style when the bucket is no DNS name (or has dots under https), when
// the endpoint host is an IP address or localhost, or when configured.
Result<ObjectLocation> LocateObject(const S3Client& client, const std::string& bucket, const std::string& key);

// The request XML; control bytes in delimiters are written as character
// references so that no XML parser turns CR into LF on the way.
std::string SelectRequestXml(const SelectRequest& request);

// Virtual-hosted addressing is possible for this bucket name.
bool IsDnsCompatibleBucket(const std::string& bucket);

// Loads the configuration from a given environment; LoadDefaultConfig()
// passes the process environment.
Result<AwsConfig> LoadConfig(const Environment& env);

}  // namespace sdsync::aws
