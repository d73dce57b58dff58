// Fuzz target for the configuration decoder: any bytes must give a Config
// or an error, within the alias and nesting caps, and never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sdsync::Result<sdsync::Config> r = sdsync::DecodeConfig(text);
  if (r.ok()) {
    // The expanded settings go through the expansion at every run.
    const sdsync::Config& c = r.value;
    for (const std::string* v : {&c.S3.Bucket, &c.S3.Region, &c.Netbox.Fqdn, &c.Netbox.Token, &c.Netbox.Region}) {
      (void)sdsync::CheckIfEnvVar(*v);
    }
  }
  return 0;
}
