#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_env.h"
#include "winapi.h"

namespace {

// The first call passes no buffer and size 0, so it returns only the byte count needed. The
// explicit length means no terminator is counted or written, so the string ends up exactly n bytes
// long.
std::string toAcp(const std::u16string& text) {
  int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The second call is skipped when n is 0, because a call with size 0 would only be another size
// query. An empty or rejected input therefore gives an empty string.
std::u16string fromCodePage(UINT cp, const std::string& text, DWORD flags = 0) {
  int n = MultiByteToWideChar(cp, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  if (n > 0)
    MultiByteToWideChar(cp, flags, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

TEST(CodePage, Windows1251RoundTripAndUnmappable) {
  // clang-format off
  EXPECT_EQ(toAcp(u"Привет, Ёж №5"), "\xCF\xF0\xE8\xE2\xE5\xF2, \xA8\xE6 \xB9" "5");
  EXPECT_EQ(fromCodePage(CP_ACP, "\xCF\xF0\xE8\xE2\xE5\xF2, \xA8\xE6 \xB9" "5"), u"Привет, Ёж №5");
  // clang-format on
  // Characters outside the code page become "?", surrogate pairs included.
  EXPECT_EQ(toAcp(u"a\u00e9\u4e2d\U0001F600b"), "a???b");
}

// Both the sequences here are lone surrogates: a high surrogate with nothing after it, and a low
// surrogate with no high one before it.
TEST(CodePage, LoneSurrogateFails) {
  for (std::u16string bad : {std::u16string(u"a\xD800"), std::u16string(u"\xDC00z")}) {
    // The error is cleared first, so the code checked below can only come from this call.
    SetLastError(0);
    EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, bad.data(), static_cast<int>(bad.size()), nullptr,
                                     0, nullptr, nullptr));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
  }
}

TEST(CodePage, Utf8DecodingRules) {
  EXPECT_EQ(fromCodePage(CP_UTF8, "\xD0\x96\xF0\x9F\x98\x80"), u"Ж\U0001F600");
  // Cut, overlong and surrogate sequences: U+FFFD, or a failure when asked to be strict.
  for (std::string bad :
       {std::string("\xD0"), std::string("\xC0\x80"), std::string("\xED\xA0\x80")}) {
    // A conversion that failed would give an empty string, and [0] would read its terminator, so
    // this check fails then too. The size in the message tells which input it was.
    EXPECT_EQ(fromCodePage(CP_UTF8, bad)[0], u'\xFFFD') << bad.size();
    // The same input with MB_ERR_INVALID_CHARS is a failure (0) instead of a replacement
    // character.
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad.data(),
                                     static_cast<int>(bad.size()), nullptr, 0));
  }
}

TEST(CodePage, TooSmallBufferIsRefused) {
  char out[3];
  // A length of -1 makes the terminator part of the input, so "abcd" needs 5 bytes, which is more
  // than the 3 given.
  EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, u"abcd", -1, out, 3, nullptr, nullptr));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(5, WideCharToMultiByte(CP_ACP, 0, u"abcd", -1, nullptr, 0, nullptr, nullptr));
}

// The user's own temporary directory: $TMPDIR, else $XDG_RUNTIME_DIR, else /tmp/dovel-<uid>,
// made private to the user.
TEST(TempPath, EndsWithSlashAndIsTheUsersOwn) {
  const std::string uidDir = "/tmp/dovel-" + std::to_string(geteuid());
  // An empty variable counts as unset, so "", "" falls through to the per-user folder. A trailing
  // slash that is already there is not doubled.
  struct Case {
    const char* tmpdir;  // null: unset
    const char* runtime;
    std::string expected;
  } cases[] = {
      {"/var/tmp", "/run/user/x", "/var/tmp/"}, {"/var/tmp/", nullptr, "/var/tmp/"},
      {nullptr, "/run/user/x", "/run/user/x/"}, {"", "", uidDir + "/"},
      {nullptr, nullptr, uidDir + "/"},
  };
  dovel::testenv::SavedEnv tmpdir("TMPDIR"), runtime("XDG_RUNTIME_DIR");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    tmpdir.set(c.tmpdir);
    runtime.set(c.runtime);
    WCHAR buf[200];
    // The returned count excludes the terminator, so buf and n rebuild the path exactly.
    DWORD n = GetTempPathW(200, buf);
    EXPECT_EQ(dovel::win::toUtf8(std::u16string(buf, n)), c.expected);
    EXPECT_EQ(c.expected.size() + 1, GetTempPathW(3, buf));  // size needed, terminator included
  }
  // The last two cases made the fallback folder. lstat makes sure it is a real directory and not a
  // link, owned by the user, with no group or other bits.
  struct stat st {};
  ASSERT_EQ(0, lstat(uidDir.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(geteuid(), st.st_uid);
  EXPECT_EQ(0u, st.st_mode & 077);
}

}  // namespace
