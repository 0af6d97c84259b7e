// Costs of the soft token that should grow no faster than its work, each printed per item at a
// small and a large count so that growth shows in one run: opening and closing sessions, listing
// the keys of a token, and writing a change to a token (which rewrites its whole file).
//
// The token lives in a temporary folder of its own. Its large versions are made by copying the
// objects of one generated key pair in the token file, since making each through the library
// would rewrite the file once per object.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>
#include "bench_support.h"
#include "dovel_token_control.h"
#include "test_files.h"
#include "test_paths.h"

namespace {

// Used as the program name in usage and in every error message.
const char* const kProgram = "bench_softtoken";
// The library's base name, used both for the .so loaded from the output folder and for the token
// folder, tokens/<name>/token-0, whose file this benchmark reads and rewrites.
const char* const kLibrary = "rtPKCS11ZMR";
// The SO PIN and user PIN given to initToken; the user PIN also logs in the sessions that generate
// and list keys.
const char* const kSoPin = "87654321";
const char* const kPin = "12345678";
// Each list holds a small count first and a large one second, and the growth ratios divide the
// figure at the second by the one at the first.
const unsigned long kSessionCounts[] = {1000, 50000};
// listKeys must find exactly this many keys, so every object copied into the token has to be a
// public or private key.
const unsigned long kObjectCounts[] = {100, 10000};
// Label changes timed per run; the wall figure is the median over runs_ times this, e.g. 25
// changes at 5 runs.
constexpr int kChangesPerRun = 5;

using dovel::bench::Best;
using dovel::bench::Failure;
using dovel::bench::threadCpuSeconds;
using dovel::bench::wallSeconds;

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "Usage: %s [--runs=N] [--help]\n"
      "Prints the soft token's cost per session opened and closed at 1000 and 50000 open\n"
      "sessions, per key listed on tokens of 100 and 10000 objects, and per change written\n"
      "to those tokens.\n"
      "  --runs=N  runs per figure, the best one counts, 1 to 100 (default 5)\n"
      "  --help    this text\n",
      kProgram);
}

// Turns every return other than CKR_OK into a Failure naming the call and the code in hex, e.g. a
// return of 7 gives "C_Login returned 0x7".
void check(CK_RV rv, const char* call) {
  if (rv == CKR_OK) return;
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
  throw Failure{std::string(call) + " returned " + text};
}

// Loads the library once and initializes slot 0's token; run() then measures sessions on the empty
// token and keys on tokens rebuilt from one generated pair.
class Bench {
 public:
  Bench(const std::string& folder, unsigned long runs) : runs_(runs) {
    // Set before the library is loaded and initialized so the token lives under the benchmark's
    // own folder.
    setenv("DOVEL_TOKEN_DIR", (folder + "/tokens").c_str(), 1);
    tokenFile_ = folder + "/tokens/" + kLibrary + "/token-0";
    // RTLD_NOW resolves every symbol at load, so a library with a missing symbol fails here rather
    // than mid-benchmark.
    library_ = dlopen((dovel::testpaths::outDir() + "/" + kLibrary + ".so").c_str(),
                      RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw Failure{dlerror()};
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_, "C_GetFunctionList"));
    auto getControl =
        reinterpret_cast<DovelTokenControlFunction>(dlsym(library_, DOVEL_TOKEN_CONTROL_NAME));
    if (getList == nullptr || getControl == nullptr)
      throw Failure{"the library lacks its entry points"};
    // f_ and control_ stay null if these fail; the throw leaves the constructor and the object is
    // never made.
    check(getList(&f_), "C_GetFunctionList");
    check(getControl(&control_), DOVEL_TOKEN_CONTROL_NAME);
    check(f_->C_Initialize(nullptr), "C_Initialize");
    // Needs C_Initialize first; puts a fresh token in slot 0 with the label "bench" and both PINs.
    check(control_->initToken(0, "bench", kSoPin, kPin), "initToken");
  }
  // C_Finalize comes before dlclose because f_ points into the library being unloaded.
  ~Bench() {
    if (f_ != nullptr) f_->C_Finalize(nullptr);
    if (library_ != nullptr) dlclose(library_);
  }
  // Not copyable: a copy would finalize and unload the same library twice.
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  void run() {
    std::printf(
        "Soft token %s.so: best of %lu runs, CPU time of the calling thread (the library runs in "
        "it)\n\n",
        kLibrary, runs_);
    sessions();
    std::printf("\n");
    // Must run before keys(), since it also fills head_, which makeToken builds every token file
    // from.
    const std::string pair = keyPairObjects();
    keys(pair);
  }

 private:
  // A read-write session on slot 0 without login; the handle is whatever the library returns.
  CK_SESSION_HANDLE open() {
    CK_SESSION_HANDLE s = 0;
    check(f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
          "C_OpenSession");
    return s;
  }

  // For each count, each run opens n sessions, closes them one by one, opens n again and closes
  // them with one C_CloseAllSessions; the best run of each phase is divided by n.
  void sessions() {
    std::printf("%-10s %8s %14s %14s %14s\n", "sessions", "count", "open us", "close us",
                "close-all us");
    // Index 0 holds the close figure and index 1 the close-all figure, at the first count and at
    // the last one.
    double first[2] = {0, 0}, last[2] = {0, 0};
    for (unsigned long n : kSessionCounts) {
      Best open, close, closeAll;
      // Allocated outside the timed loops and reused by every run, so only library calls are
      // timed.
      std::vector<CK_SESSION_HANDLE> handles(n);
      for (unsigned long run = 0; run < runs_; ++run) {
        double start = threadCpuSeconds();
        for (CK_SESSION_HANDLE& h : handles) h = this->open();
        open.add(threadCpuSeconds() - start);
        start = threadCpuSeconds();
        for (CK_SESSION_HANDLE h : handles) check(f_->C_CloseSession(h), "C_CloseSession");
        close.add(threadCpuSeconds() - start);
        // Reopening is not timed; only the single C_CloseAllSessions below is.
        for (CK_SESSION_HANDLE& h : handles) h = this->open();
        start = threadCpuSeconds();
        check(f_->C_CloseAllSessions(0), "C_CloseAllSessions");
        closeAll.add(threadCpuSeconds() - start);
      }
      // Best seconds over n, in microseconds: 0.05 s to close 50000 sessions gives 1.00 us each.
      const double perClose = close.get() / n * 1e6, perCloseAll = closeAll.get() / n * 1e6;
      std::printf("%-10s %8lu %14.2f %14.2f %14.2f\n", "", n, open.get() / n * 1e6, perClose,
                  perCloseAll);
      if (n == kSessionCounts[0]) first[0] = perClose, first[1] = perCloseAll;
      last[0] = perClose, last[1] = perCloseAll;
    }
    // A ratio near 1.00 means the cost per session does not grow with the number open; 50 would
    // mean it grows in step with it.
    std::printf("per session at %lu / at %lu: close %.2f, close-all %.2f\n", kSessionCounts[1],
                kSessionCounts[0], last[0] / first[0], last[1] / first[1]);
  }

  // The token file's lines for one key pair generated on the token.
  std::string keyPairObjects() {
    // Logged in as the user so the generated pair can be a token object.
    CK_SESSION_HANDLE s = open();
    check(f_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)),
                      std::strlen(kPin)),
          "C_Login");
    // A fixed DER-encoded parameter set given as the public key's CKA_GOSTR3410_PARAMS.
    static const CK_BYTE paramSetA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
    CK_BBOOL yes = CK_TRUE;
    char label[] = "bench key";
    // CKA_TOKEN true on both halves, so the pair is written to the token file; the label's length
    // leaves out its terminating zero.
    CK_ATTRIBUTE pub[] = {
        {CKA_TOKEN, &yes, 1},
        {CKA_LABEL, label, sizeof label - 1},
        {CKA_GOSTR3410_PARAMS, const_cast<CK_BYTE*>(paramSetA), sizeof paramSetA}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, sizeof label - 1}};
    CK_MECHANISM mechanism{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubHandle = 0, privHandle = 0;
    // 3 and 2 are the lengths of the pub and priv templates above.
    check(f_->C_GenerateKeyPair(s, &mechanism, pub, 3, priv, 2, &pubHandle, &privHandle),
          "C_GenerateKeyPair");
    check(f_->C_CloseSession(s), "C_CloseSession");
    const std::string file = dovel::testfiles::readFile(tokenFile_);
    // The head runs through the newline before the first "object " line and the objects from there
    // to the last "end\n": "h\nobject 1\nx\nend\n" gives head_ "h\n" and objects "object 1\nx\n".
    const size_t first = file.find("\nobject "), end = file.rfind("end\n");
    if (first == std::string::npos || end == std::string::npos || end < first)
      throw Failure{"no objects in " + tokenFile_};
    head_ = file.substr(0, first + 1);
    const std::string objects = file.substr(first + 1, end - first - 1);
    return objects;
  }

  // Replaces the token's objects by `count` copies of the key pair's, numbered 1 to `count`.
  void makeToken(const std::string& pair, unsigned long count) {
    // The library is finalized while its file is replaced and initialized again afterwards, so
    // every earlier session is gone and callers must open new ones.
    check(f_->C_Finalize(nullptr), "C_Finalize");
    // The head is copied line by line, with its next-handle line set above the highest handle
    // written: count 100 gives "next-handle 101".
    std::istringstream headLines(head_);
    std::string text, line;
    while (std::getline(headLines, line))
      text +=
          (line.rfind("next-handle ", 0) == 0 ? "next-handle " + std::to_string(count + 1) : line) +
          "\n";
    // Splits the pair into one block per "object " line, dropping that line with its old number;
    // the pair always begins with such a line, so blocks.back() always has a block.
    std::vector<std::string> blocks;
    std::istringstream pairLines(pair);
    while (std::getline(pairLines, line)) {
      if (line.rfind("object ", 0) == 0) blocks.emplace_back();
      else blocks.back() += line + "\n";
    }
    // Handles 1 to count cycle through the blocks, so with two blocks odd handles get the first
    // and even ones the second, and 100 objects make 50 pairs.
    for (unsigned long handle = 1; handle <= count; ++handle)
      text += "object " + std::to_string(handle) + "\n" + blocks[(handle - 1) % blocks.size()];
    text += "end\n";
    dovel::testfiles::writeFile(tokenFile_, text);
    check(f_->C_Initialize(nullptr), "C_Initialize");
  }

  // Finds the keys of each class and reads what a key listing shows of each; the number of keys.
  unsigned long listKeys(CK_SESSION_HANDLE s, std::vector<CK_OBJECT_HANDLE>& found) {
    unsigned long keys = 0;
    // Private keys first, then public keys, each class by its own search.
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      CK_ATTRIBUTE query{CKA_CLASS, &cls, sizeof cls};
      check(f_->C_FindObjectsInit(s, &query, 1), "C_FindObjectsInit");
      CK_ULONG n = 0;
      // One call returns at most found.size() handles, so found must be sized to hold every key of
      // a class.
      check(f_->C_FindObjects(s, found.data(), found.size(), &n), "C_FindObjects");
      check(f_->C_FindObjectsFinal(s), "C_FindObjectsFinal");
      for (CK_ULONG i = 0; i < n; ++i) {
        // Each attribute is read into a 64-byte buffer; any return but CKR_OK, such as a value too
        // long for it, ends the benchmark through check.
        unsigned char label[64], id[64], params[64];
        CK_ATTRIBUTE shown[] = {{CKA_LABEL, label, sizeof label},
                                {CKA_ID, id, sizeof id},
                                {CKA_GOSTR3410_PARAMS, params, sizeof params}};
        check(f_->C_GetAttributeValue(s, found[i], shown, 3), "C_GetAttributeValue");
      }
      keys += n;
    }
    return keys;
  }

  void keys(const std::string& pair) {
    // perKey is in microseconds, the change times in milliseconds, fileKiB the token file's size
    // after the last change.
    struct Figures {
      unsigned long objects;
      double perKey, changeWall, changeCpu, fileKiB;
    };
    std::vector<Figures> figures;
    for (unsigned long count : kObjectCounts) {
      // makeToken ends every session, so the login below happens on each new token.
      makeToken(pair, count);
      CK_SESSION_HANDLE s = open();
      check(f_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)),
                        std::strlen(kPin)),
            "C_Login");
      std::vector<CK_OBJECT_HANDLE> found(count);
      // Listing and change CPU keep the best run; change wall time keeps every value for a median.
      Best listing, changeCpu;
      std::vector<double> changeWall;
      for (unsigned long run = 0; run < runs_; ++run) {
        const double start = threadCpuSeconds();
        const unsigned long keys = listKeys(s, found);
        listing.add(threadCpuSeconds() - start);
        // Checked after the timing, so the check itself is not counted.
        if (keys != count)
          throw Failure{"listed " + std::to_string(keys) + " keys of " + std::to_string(count)};
        // A label written to one object: the whole file is written and synced again.
        for (int i = 0; i < kChangesPerRun; ++i) {
          // Run and index give every change its own label, e.g. "bench key 2.3".
          std::string label = "bench key " + std::to_string(run) + "." + std::to_string(i);
          CK_ATTRIBUTE change{CKA_LABEL, label.data(), label.size()};
          const double wall = wallSeconds(), cpu = threadCpuSeconds();
          // Handle 1 is the first object makeToken wrote, so it exists at every count.
          check(f_->C_SetAttributeValue(s, 1, &change, 1), "C_SetAttributeValue");
          changeCpu.add(threadCpuSeconds() - cpu);
          changeWall.push_back(wallSeconds() - wall);
        }
      }
      check(f_->C_CloseSession(s), "C_CloseSession");
      // A best listing of 0.02 s over 10000 keys gives 2.00 us per key.
      figures.push_back({count, listing.get() / count * 1e6, dovel::bench::median(changeWall) * 1e3,
                         changeCpu.get() * 1e3,
                         dovel::testfiles::readFile(tokenFile_).size() / 1024.0});
    }
    std::printf("%-14s %8s %14s\n", "listing keys", "objects", "us per key");
    for (const Figures& f : figures) std::printf("%-14s %8lu %14.2f\n", "", f.objects, f.perKey);
    std::printf("per key at %lu / at %lu: %.2f\n\n", kObjectCounts[1], kObjectCounts[0],
                figures.back().perKey / figures.front().perKey);
    std::printf("%-14s %8s %10s %14s %14s\n", "one change", "objects", "file KiB", "wall ms",
                "CPU ms");
    for (const Figures& f : figures)
      std::printf("%-14s %8lu %10.0f %14.2f %14.2f\n", "", f.objects, f.fileKiB, f.changeWall,
                  f.changeCpu);
    // The median counts runs_ times kChangesPerRun changes, e.g. 25 at 5 runs.
    std::printf(
        "(a change rewrites and syncs the whole token file; wall time is the median of %lu "
        "changes,\n"
        " CPU time the best)\n",
        runs_ * kChangesPerRun);
  }

  const unsigned long runs_;
  std::string tokenFile_, head_;
  void* library_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  DovelTokenControl* control_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  // The default is 5 runs; the temporary Bench is destroyed, finalizing the library, even when
  // run() throws.
  return dovel::bench::mainWithRuns(
      argc, argv, kProgram, usage, 5,
      [](const std::string& folder, unsigned long runs) { Bench(folder, runs).run(); });
}
