// The firmware catalogue as the download server sends it: the index (/fw/index.json) and the
// image URL built from the file name it names. The catalogue comes from another host, so no
// index may crash the server or lead the download to another host or port.
//
// Input: the configured base URL on the first line, then the index body.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/c_ptr.h"
#include "fuzz/fuzz_support.h"
#include "server/jobs/firmware.h"

namespace {

using GUriPtr = CPtr<GUri, g_uri_unref>;

void check_same_server(const std::string& base, const std::string& url) {
  GUriPtr a(g_uri_parse(base.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  GUriPtr b(g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!a || !b || g_strcmp0(g_uri_get_host(a.get()), g_uri_get_host(b.get())) != 0 ||
      g_uri_get_port(a.get()) != g_uri_get_port(b.get())) {
    fprintf(stderr, "fuzz: image URL %s leaves %s\n", url.c_str(), base.c_str());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_log_policy();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  std::string base_option(input.line());
  std::string body(input.rest());

  std::optional<std::string> catalogue = firmware_catalogue_url(base_option);
  std::optional<FirmwareIndex> index = firmware_index_parse(body);
  if (!index) return 0;
  if (index->version < 1 || index->filename.empty() || index->md5.empty()) {
    fprintf(stderr, "fuzz: index accepted without version, file name or digest\n");
    abort();
  }
  // As the update does: the base is the catalogue URL less its fixed tail.
  std::string base = catalogue ? catalogue->substr(0, catalogue->size() - strlen("/fw/index.json"))
                               : std::string("https://firmware.example.org");
  if (std::optional<std::string> url = firmware_image_url(base, index->filename))
    check_same_server(base, *url);
  return 0;
}
