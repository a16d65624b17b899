// Compressed bodies for tests of the client's reply handling: gzip of many zero bytes, made a
// piece at a time, so that a compression bomb of gigabytes costs the test only its packed size.
#pragma once

#include <cstddef>
#include <string>

// `size` zero bytes, gzip-compressed.
std::string test_gzip_of_zeros(size_t size);
