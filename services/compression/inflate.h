// Gzip data made of several members one after another (files appended to
// one another, as logs are): the members' data in order, as gzip reads
// them. Each member is checked as gzip_decode checks a lone one (deflate.h):
// header, stored size and CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::deflate {

// One or more whole gzip members and nothing else but zero bytes after the
// last (the padding tar and some servers add): 0 (size = the bytes of
// all members' data), 1 when they do not fit the capacity (size = the room
// needed), 2 for anything wrong. One member is read by gzip_decode, so that
// measuring it costs no decoding; several are decoded to be measured.
int32_t gzip_decode_members(uint8_t* out, size_t* capacity, const uint8_t* in, size_t n);

}  // namespace qel::deflate
