// The Windows command-line splitter and the wildcard match. Quoting each piece of a split
// command line and splitting the result again must give the same pieces back.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "winsys.h"

using namespace dovel::win;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::Input in(data, size);
  const uint8_t choice = in.byte();
  std::u16string text = in.restUtf16();
  if (choice & 1) {
    size_t split = text.find(u'\0');
    std::u16string pattern = text.substr(0, split);
    std::u16string name = split == std::u16string::npos ? std::u16string() : text.substr(split + 1);
    bool match = wildcardMatch(pattern, name);
    if (wildcardMatch(u"*", name) != true) __builtin_trap();
    if (pattern.find_first_of(u"*?") == std::u16string::npos && !match &&
        equalsNoCase(pattern, name))
      __builtin_trap();
    return 0;
  }
  std::vector<std::u16string> args = CommandLineToArgs(text);
  if (args.size() < 2) return 0;
  // The program name follows rules of its own; the rest must survive quoting.
  std::u16string rebuilt = u"program";
  for (size_t i = 1; i < args.size(); ++i) rebuilt += u" " + quoteArgument(args[i]);
  std::vector<std::u16string> again = CommandLineToArgs(rebuilt);
  if (again.size() != args.size()) __builtin_trap();
  for (size_t i = 1; i < args.size(); ++i)
    if (again[i] != args[i]) __builtin_trap();
  return 0;
}
