// Bytes as hex text, the form the stand-ins keep binary values in within their state files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dovel::win {

// Lower-case hex digits, two a byte.
std::string toHex(const uint8_t* data, size_t size);
inline std::string toHex(const std::vector<uint8_t>& data) {
  return toHex(data.data(), data.size());
}

// Hex digits of either case back to bytes, replacing `out`. False for an odd length or a
// character that is not a hex digit.
bool fromHex(const std::string& hex, std::vector<uint8_t>& out);

}  // namespace dovel::win
