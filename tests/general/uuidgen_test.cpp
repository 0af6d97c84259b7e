/*
 * Tests a UUID generator in two ways. Plain calls must give distinct, lower-case, version 4 texts.
 * Calls with a full name must put the transliterated and shortened first word, then a dash, in
 * front of such a UUID. Those calls log through whatever logger a shared pointer names at the time
 * of the call. The fixture makes a debug logger for each test and reads its file back from the
 * temporary directory to check the log lines.
 */
#include "uuidgen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "logger.h"
#include "testutil.h"

namespace {

// Lower-case, version 4, RFC 4122 variant.
bool isUuid(const std::string& text) {
  // Character 19 opens the fourth group, whose high bits hold the variant; 8, 9, a or b is the RFC
  // 4122 variant.
  return matchesShape(text, "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx") &&
         std::string("89ab").find(text[19]) != std::string::npos;
}

std::string narrow(const std::u16string& text) {
  std::string out;
  // Any non-ASCII unit becomes '?', so a Cyrillic letter left untransliterated shows up and fails
  // the prefix comparison.
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

TEST(UuidGenerator, RandomVersion4Texts) {
  UuidGenerator generator(nullptr);
  std::set<std::u16string> seen;
  for (int i = 0; i < 200; ++i) {
    // Alternates the two calls so both are held to the same shape and feed one uniqueness set.
    std::u16string id = i % 2 == 0 ? generator.genUuid() : generator.genUuidCopy();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(isUuid(narrow(id))) << narrow(id);
    seen.insert(id);
  }
  // 200 distinct entries means no two of the 200 results, from either call, were equal.
  EXPECT_EQ(seen.size(), 200u);
}

// The generator logs to whatever logger its owner currently points at.
class UuidByFio : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    logger = std::make_unique<Logger>(Logger::LEVEL_DEBUG, "Dovel.log");
    current = logger.get();
  }

  std::string log() const {
    std::ifstream in(dir + "/Dovel.log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  TestTempDir temp;
  const std::string dir = temp.path;
  std::unique_ptr<Logger> logger;
  Logger* current = nullptr;
};

TEST_F(UuidByFio, PrefixesTheTransliteratedFirstWord) {
  UuidGenerator generator(&current);
  const struct {
    std::u16string name;
    std::string prefix;
  } cases[] = {
      {u"Пример Тест", "Primer-"},
      {u"Alpha Beta", "Alpha-"},
      {u" Иванов", "-"},                 // leading blank: empty first word
      {u"Щукин\tЮрий", "Sukin\tYrii-"},  // only the blank splits
      {u"Ёжиков-Щедрин  Иван", "Yzikov-Sedrin-"},
      {u"АБВГДЕЖЗИЙКЛМНОПРСТУФХЦ", "ABVGDEZZIIKLMNOPRSTU-"},  // cut to 20 characters
      {u"Name42", "Name42-"},
  };
  for (const auto& c : cases) {
    std::string result = narrow(generator.genUuidByFio(c.name));
    // Length first: prefix plus 36 UUID characters, so a prefix of the wrong length fails before
    // the substring checks.
    ASSERT_EQ(result.size(), c.prefix.size() + 36) << result;
    EXPECT_EQ(result.substr(0, c.prefix.size()), c.prefix);
    EXPECT_TRUE(isUuid(result.substr(c.prefix.size()))) << result;
  }
  std::string text = log();
  EXPECT_NE(text.find("[INFO ] Generating uuid\n"), std::string::npos);
  EXPECT_NE(text.find("[INFO ] Primer-"), std::string::npos);
}

TEST_F(UuidByFio, EmptyNameGivesEmptyTextAndNoLogLine) {
  UuidGenerator generator(&current);
  EXPECT_TRUE(generator.genUuidByFio(u"").empty());
  // An empty name must produce no output and must not create any log content.
  EXPECT_TRUE(log().empty());
  Logger* none = nullptr;
  UuidGenerator unbound(&none);
  // A null logger does not stop generation: the 4 transliterated letters, plus a dash, plus 36
  // characters give 41.
  EXPECT_EQ(unbound.genUuidByFio(u"Тест").size(), 41u);
}

}  // namespace
