/*
 * Feeds one shared block of zeros to GLib's gzip converter again and again, so memory grows with
 * the packed output and not with the size asked for.
 */
#include "tests/support/gzip.h"

#include <gio/gio.h>

#include <algorithm>

#include "common/c_ptr.h"

std::string test_gzip_of_zeros(size_t size) {
  GObjectPtr<GZlibCompressor> compressor(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9));
  const std::string piece(64 * 1024, '\0');
  std::string packed;
  char buffer[64 * 1024];
  size_t left = size;
  for (;;) {
    size_t take = std::min(left, piece.size());
    // For 100000 bytes the first round offers 65536 without the flag, the second 34464 with it.
    GConverterFlags flags = take == left ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS;
    gsize read = 0, written = 0;
    GConverterResult result =
        g_converter_convert(G_CONVERTER(compressor.get()), piece.data(), take, buffer,
                            sizeof buffer, flags, &read, &written, nullptr);
    packed.append(buffer, written);
    left -= read;
    if (result == G_CONVERTER_FINISHED || result == G_CONVERTER_ERROR) break;
  }
  return packed;
}
