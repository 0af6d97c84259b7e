// A PIN on its way to UTF-8 leaves no readable copy in memory given back to the heap. Every block
// that this program frees is searched for the PIN's bytes while a conversion runs
// (freed_memory.h).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "freed_memory.h"
#include "textconv.h"
#include "token_internal.h"
#include "winapi.h"

namespace {

using dovel::testmemory::freedCopies;

TEST(PinCopies, ConversionToUtf8LeavesNoCopyInFreedMemory) {
  struct Case {
    const char* what;
    std::u16string pin;
    std::string utf8;  // of the PIN, or of the part before the character that cannot convert
    bool converts;
  } cases[] = {
      {"Latin", u"Zq7-pin-ASCII-9xK-42", "Zq7-pin-ASCII-9xK-42", true},
      {"Cyrillic, two bytes a character", u"Пароль-токена-№17", "Пароль-токена-№17", true},
      {"surrogate pairs, four bytes each", u"ключ\U0001F511ключ\U0001F511ключ",
       "ключ\U0001F511ключ\U0001F511ключ", true},
      {"a lone surrogate after the secret", std::u16string(u"секретный-префикс") + char16_t(0xD800),
       "секретный-префикс", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string converted;
    bool threw = false;
    size_t copies = freedCopies(c.utf8, [&] {
      try {
        dovel::token::SecretBytes secret = dovel::token::secretUtf8(c.pin);
        converted.assign(reinterpret_cast<const char*>(secret.data()), secret.size());
      } catch (const TextConversionError&) {
        threw = true;
      }
    });
    EXPECT_EQ(copies, 0u);
    EXPECT_EQ(threw, !c.converts);
    if (c.converts) {
      EXPECT_EQ(converted, c.utf8);
    }
    // The platform's conversion on its own: asked for the size, then into the caller's buffer.
    for (UINT codePage : {UINT(CP_UTF8), UINT(CP_ACP)}) {
      char out[128] = {};
      std::string expected = codePage == CP_UTF8 ? c.utf8 : dovel::win::toCodePage(CP_ACP, c.pin);
      copies = freedCopies(codePage == CP_UTF8 ? c.utf8 : expected.substr(0, 12), [&] {
        int size = WideCharToMultiByte(codePage, 0, c.pin.data(), int(c.pin.size()), nullptr, 0,
                                       nullptr, nullptr);
        if (size > 0 && size_t(size) <= sizeof out)
          WideCharToMultiByte(codePage, 0, c.pin.data(), int(c.pin.size()), out, size, nullptr,
                              nullptr);
      });
      EXPECT_EQ(copies, 0u) << "code page " << codePage;
    }
  }
}

}  // namespace
