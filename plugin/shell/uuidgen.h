// Random version-4 UUID texts, optionally prefixed with a transliterated first name word.
#pragma once

#include <string>

class Logger;

class UuidGenerator {
 public:
  // currentLogger points at the owner's current-logger field, so lines always go to the
  // logger of the call that is running. Either pointer may be null (then nothing is logged).
  explicit UuidGenerator(Logger** currentLogger);

  // 36 lower-case characters, version 4, RFC 4122 variant, from a freshly seeded generator.
  std::u16string genUuid() const;
  std::u16string genUuidCopy() const;
  // Empty for an empty name; otherwise the first 20 characters of the transliterated first
  // blank-separated word, "-" and a new UUID.
  std::u16string genUuidByFio(const std::u16string& name) const;

 private:
  Logger** logger;
};
