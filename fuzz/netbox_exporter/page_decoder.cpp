// Fuzz target for the NetBox page decoder: any bytes either decode or fail
// with a located message, a decoder reused after a larger page and fed in
// pieces agrees with a fresh one, and reading a page on demand agrees with
// parsing it whole, label fields and the address member included.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netbox_exporter/netbox_exporter_internal.h"

namespace {

using sdsync::netbox::Device;
using sdsync::netbox::GetDevices;

bool Same(const GetDevices& a, const GetDevices& b) {
  if (a.Count != b.Count || a.Next != b.Next || a.Previous != b.Previous || a.Results.size() != b.Results.size())
    return false;
  for (size_t i = 0; i < a.Results.size(); ++i) {
    const Device &x = a.Results[i], &y = b.Results[i];
    if (x.Id != y.Id || x.Url != y.Url || x.Name != y.Name || x.Type.Model != y.Type.Model ||
        x.Type.Manufacturer.Name != y.Type.Manufacturer.Name || x.Role.Name != y.Role.Name ||
        x.Tenant.Name != y.Tenant.Name || x.Site.Name != y.Site.Name || x.CustomFields.Alerts != y.CustomFields.Alerts ||
        x.PrimaryIp.Ip != y.PrimaryIp.Ip || x.PrimaryIp.Family != y.PrimaryIp.Family ||
        x.Platform.Name != y.Platform.Name)
      return false;
  }
  return a.LabelValues == b.LabelValues;
}

// Half the inputs are read with an address member and label fields too.
sdsync::netbox::DecodeOptions OptionsFor(const uint8_t* data, size_t size) {
  sdsync::netbox::DecodeOptions options;
  if (size == 0 || (data[size - 1] & 1) == 0) return options;
  options.address = "oob_ip";
  options.label_fields = {"id", "site.slug", "tags", "custom_fields.env", "custom_fields", "status.value"};
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  GetDevices whole;
  const sdsync::netbox::DecodeOptions options = OptionsFor(data, size);
  const sdsync::Error err = sdsync::netbox::DecodePage(body, &whole, options);
  if (err && err.message().rfind("cannot decode page at byte ", 0) != 0) std::abort();
  if (err && !whole.Results.empty()) std::abort();

  // A decoder that has held a larger page first, fed the bytes in pieces.
  static sdsync::netbox::PageDecoder plain_reused;
  static sdsync::netbox::PageDecoder labels_reused(OptionsFor(reinterpret_cast<const uint8_t*>("\1"), 1));
  sdsync::netbox::PageDecoder& reused = options.label_fields.empty() ? plain_reused : labels_reused;
  reused.Clear();
  reused.Append(std::string(size + 4096, ' '));
  GetDevices ignored;
  (void)reused.Decode(&ignored);
  reused.Clear();
  const size_t cut1 = size == 0 ? 0 : data[0] % size;
  const size_t cut2 = cut1 + (size - cut1) / 2;
  reused.Append(body.substr(0, cut1));
  reused.Append(body.substr(cut1, cut2 - cut1));
  reused.Append(body.substr(cut2));
  GetDevices again;
  const sdsync::Error err2 = reused.Decode(&again);
  if (static_cast<bool>(err) != static_cast<bool>(err2)) std::abort();
  if (err && err.message() != err2.message()) std::abort();
  if (!err && !Same(whole, again)) std::abort();

  sdsync::netbox::SetDomPageBytesForTesting(0);
  GetDevices on_demand;
  const sdsync::Error err3 = sdsync::netbox::DecodePage(body, &on_demand, options);
  sdsync::netbox::SetDomPageBytesForTesting(sdsync::netbox::kDomPageBytes);
  if (static_cast<bool>(err) != static_cast<bool>(err3)) std::abort();
  if (err && err.message() != err3.message()) std::abort();
  if (!err && !Same(whole, on_demand)) std::abort();
  return 0;
}
