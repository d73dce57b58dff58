// Fuzz target for the NetBox page decoder: any bytes either decode or fail
// with a message, and decoding the same bytes in pieces agrees with the
// whole-body decoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netbox_exporter/netbox_exporter.h"
#include "netbox_exporter/page_decoder.h"

namespace {

bool Same(const sdsync::GetDevices& a, const sdsync::GetDevices& b) {
  if (a.Count != b.Count || a.Next != b.Next || a.Previous != b.Previous || a.Results.size() != b.Results.size())
    return false;
  for (size_t i = 0; i < a.Results.size(); ++i) {
    const sdsync::Device &x = a.Results[i], &y = b.Results[i];
    if (x.Id != y.Id || x.Url != y.Url || x.Name != y.Name || x.Type.Model != y.Type.Model ||
        x.Type.Manufacturer.Name != y.Type.Manufacturer.Name || x.Role.Name != y.Role.Name ||
        x.Tenant.Name != y.Tenant.Name || x.Site.Name != y.Site.Name || x.CustomFields.Alerts != y.CustomFields.Alerts ||
        x.PrimaryIp.Ip != y.PrimaryIp.Ip || x.PrimaryIp.Family != y.PrimaryIp.Family ||
        x.Platform.Name != y.Platform.Name)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  sdsync::GetDevices whole;
  const sdsync::Error err = sdsync::DecodePage(body, &whole);
  if (err && err.message().empty()) std::abort();

  // The same bytes in three pieces; the pipe holds them all, so no thread.
  sdsync::BodyPipe pipe;
  const size_t cut1 = size == 0 ? 0 : data[0] % size;
  const size_t cut2 = cut1 + (size - cut1) / 2;
  pipe.Push(body.substr(0, cut1));
  pipe.Push(body.substr(cut1, cut2 - cut1));
  pipe.Push(body.substr(cut2));
  pipe.Close();
  sdsync::GetDevices streamed;
  const sdsync::Error err2 = sdsync::DecodePageFrom(pipe, &streamed);
  if (static_cast<bool>(err) != static_cast<bool>(err2)) std::abort();
  if (err && err.message() != err2.message()) std::abort();
  if (!err && !Same(whole, streamed)) std::abort();
  return 0;
}
