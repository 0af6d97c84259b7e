/*
 * Makes random UUID texts: genUuid draws a UUID from a newly seeded generator, forces its version
 * and variant bits and formats it, and genUuidByFio puts the transliterated first word of a name
 * in front of one.
 */
#include "uuidgen.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logger.h"
#include "textconv.h"

namespace {
constexpr std::size_t kMaxPrefix = 20;
}

UuidGenerator::UuidGenerator(Logger** currentLogger) : logger(currentLogger) {}

std::u16string UuidGenerator::genUuid() const {
  // A new generator, seeded afresh, for every UUID: no state carries over between calls.
  boost::uuids::random_generator_mt19937 generator;
  boost::uuids::uuid id = generator();
  // (b & 0x4F) | 0x40 makes the high nibble 0100, which is version 4; (b & 0xBF) | 0x80 makes the
  // top two bits 10, the RFC 4122 variant.
  id.data[6] = static_cast<uint8_t>((id.data[6] & 0x4F) | 0x40);
  id.data[8] = static_cast<uint8_t>((id.data[8] & 0xBF) | 0x80);
  std::string text = boost::uuids::to_string(id);
  return std::u16string(text.begin(), text.end());
}

std::u16string UuidGenerator::genUuidCopy() const { return genUuid(); }

std::u16string UuidGenerator::genUuidByFio(const std::u16string& name) const {
  if (name.empty()) return std::u16string();
  std::u16string firstWord = splitText(name, u" ").front();
  std::unique_ptr<char16_t[]> latin = transliterate(firstWord.c_str());
  Logger* log = logger != nullptr ? *logger : nullptr;
  if (log != nullptr) log->info("Generating uuid");
  // substr counts UTF-16 units, so a transliterated word of 25 units keeps its first 20.
  std::u16string result = std::u16string(latin.get()).substr(0, kMaxPrefix);
  result += u"-";
  result += genUuid();
  if (log != nullptr) log->infoWide(result.c_str());
  return result;
}
