// Tables from a platform interface's return or error codes to their names, for logs and messages
// people read, and the one lookup over them. Each table stays beside the codes it names: PKCS#11
// return values in ckrname.cpp here, the Windows and CryptoAPI errors beside the CryptoAPI
// stand-in. Not here: what a code means to whoever meets it.
#pragma once

#include <cstddef>

namespace dovel::codenames {

template <typename Code>
struct CodeName {
  Code code;
  const char* name;
};

// The name `table` gives `code` (the whole value compared), or nullptr when it gives none.
template <typename Code, std::size_t N>
const char* findName(const CodeName<Code> (&table)[N], Code code) {
  for (const CodeName<Code>& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

}  // namespace dovel::codenames

// One entry of such a table: the code and its name as the interface spells it.
#define DOVEL_CODE_NAME(code) \
  { code, #code }
