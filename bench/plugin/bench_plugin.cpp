// The plug-in's own cost: K calls of zlgSignData made by a page in dovel-page, against K rounds
// of the same PKCS#11 work done directly on the same soft token library in this process (open a
// session, log in, find the key and the certificate, PKCS#7 signature through the vendor
// extension, log out, close). Page runs and direct runs alternate, N of each; the best of each
// counts, on CPU time, so that other work on the machine disturbs the figures as little as it can.
//
// The page runs in a child process: its CPU time is what getrusage(RUSAGE_CHILDREN) gains while
// it runs. The best page of K + 1 calls less the best page of one call leaves K calls, without
// the process start, the loading of the libraries and the first call's setting up; the direct
// side likewise makes one untimed round before its runs.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "bench_support.h"
#include "page_keys.h"
#include "test_paths.h"
#include "test_process.h"

namespace {

using dovel::bench::Best;

const char* const kProgram = "bench_plugin";
const char* const kText = "A payment order of 1000 roubles, signed again and again";
const char* const kPin = "12345678";

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "Usage: %s [--calls=K] [--runs=N] [--help]\n"
      "Prints the CPU time per zlgSignData call made by a page in dovel-page next to that of\n"
      "the same PKCS#11 work done directly, and their ratio.\n"
      "  --calls=K  calls (and direct rounds) per run, 1 to 10000 (default 10)\n"
      "  --runs=N   runs of each side, interleaved, the best one counts, 1 to 100 (default 20)\n"
      "  --help     this text\n",
      kProgram);
}

double processCpuSeconds() { return dovel::bench::clockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

struct Times {
  double cpu = -1;   // seconds
  double wall = -1;  // seconds
};

// A page making `calls` calls of zlgSignData: the CPU time of its process and the time the page
// itself measures around its calls.
Times pageRun(const std::string& dir, unsigned long calls) {
  const std::string page = dir + "/bench.html";
  std::ofstream(page) << "<html><body><object id='p' type='application/x-dovel'></object><script>\n"
                      << "var p = document.getElementById('p');\n"
                      << "var start = Date.now();\n"
                      << "for (var i = 0; i < " << calls << "; i++) {\n"
                      << "  if (p.zlgSignData(1, '1', '" << kPin << "', '" << kText
                      << "', 0) === '') {\n"
                      << "    console.log('FAILED ' + p.zlgErrorCode); break;\n"
                      << "  }\n"
                      << "}\n"
                      << "console.log('ELAPSED ' + (Date.now() - start));\n"
                      << "</script></body></html>\n";
  const double before = dovel::bench::childrenCpuSeconds();
  dovel::testprocess::Result ran =
      dovel::testprocess::run({dovel::testpaths::outDir() + "/dovel-page", page});
  Times times;
  const std::string& text = ran.output;
  const size_t at = text.find("ELAPSED ");
  if (ran.status != 0 || at == std::string::npos || text.find("FAILED ") != std::string::npos) {
    std::fprintf(stderr, "%s: the page failed:\n%s", kProgram, text.c_str());
    return times;
  }
  times.cpu = dovel::bench::childrenCpuSeconds() - before;
  times.wall = std::strtod(text.c_str() + at + 8, nullptr) / 1e3;
  return times;
}

using Pkcs7Sign = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                            CK_BYTE_PTR*, CK_ULONG*, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG,
                            CK_ULONG);
using FreeBuffer = CK_RV (*)(CK_BYTE_PTR);

// The soft token library loaded and initialised in this process.
class Direct {
 public:
  Direct() {
    library_ =
        dlopen((dovel::testpaths::outDir() + "/rtPKCS11ZMR.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) return;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_, "C_GetFunctionList"));
    sign_ = reinterpret_cast<Pkcs7Sign>(dlsym(library_, "C_EX_PKCS7Sign"));
    release_ = reinterpret_cast<FreeBuffer>(dlsym(library_, "C_EX_FreeBuffer"));
    CK_ULONG slots = 1;
    ready_ = getList != nullptr && sign_ != nullptr && release_ != nullptr &&
             getList(&f_) == CKR_OK && f_->C_Initialize(nullptr) == CKR_OK &&
             f_->C_GetSlotList(CK_TRUE, &slot_, &slots) == CKR_OK && slots == 1;
    for (const char* c = kText; *c != '\0'; ++c) {  // the UTF-16LE bytes the plug-in signs
      data_.push_back(static_cast<CK_BYTE>(*c));
      data_.push_back(0);
    }
  }
  ~Direct() {
    if (f_ != nullptr) f_->C_Finalize(nullptr);
    if (library_ != nullptr) dlclose(library_);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  bool ready() const { return ready_; }

  // CPU and wall time of `rounds` rounds.
  Times run(unsigned long rounds) {
    Times times;
    const double cpu = processCpuSeconds(), wall = dovel::bench::wallSeconds();
    for (unsigned long i = 0; i < rounds; ++i)
      if (!round()) return times;
    times.cpu = processCpuSeconds() - cpu;
    times.wall = dovel::bench::wallSeconds() - wall;
    return times;
  }

 private:
  CK_OBJECT_HANDLE findOne(CK_SESSION_HANDLE session, CK_OBJECT_CLASS type) {
    char id[] = "1";
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &type, sizeof type}, {CKA_ID, id, 1}};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    if (f_->C_FindObjectsInit(session, query, 2) != CKR_OK) return CK_INVALID_HANDLE;
    f_->C_FindObjects(session, &found, 1, &count);
    f_->C_FindObjectsFinal(session);
    return count == 1 ? found : CK_INVALID_HANDLE;
  }

  bool round() {
    CK_SESSION_HANDLE session = 0;
    if (f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
        CKR_OK)
      return false;
    bool ok =
        f_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)),
                    std::strlen(kPin)) == CKR_OK;
    CK_OBJECT_HANDLE key = ok ? findOne(session, CKO_PRIVATE_KEY) : CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE certificate = ok ? findOne(session, CKO_CERTIFICATE) : CK_INVALID_HANDLE;
    ok = ok && key != CK_INVALID_HANDLE && certificate != CK_INVALID_HANDLE;
    CK_BYTE_PTR envelope = nullptr;
    CK_ULONG length = 0;
    ok = ok && sign_(session, data_.data(), data_.size(), certificate, &envelope, &length, 0,
                     nullptr, 0, 0) == CKR_OK;
    if (envelope != nullptr) release_(envelope);
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    return ok;
  }

  void* library_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  Pkcs7Sign sign_ = nullptr;
  FreeBuffer release_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  std::vector<CK_BYTE> data_;
  bool ready_ = false;
};

int bench(const std::string& dir, unsigned long calls, unsigned long runs) {
  Direct direct;
  if (!direct.ready() || direct.run(1).cpu < 0) {
    std::fprintf(stderr, "%s: the soft token library failed\n", kProgram);
    return 1;
  }
  Best pageCpu, oneCpu, directCpu;
  std::vector<double> pageWall, directWall, directCalls, pageCalls;
  for (unsigned long run = 0; run < runs; ++run) {
    // Which side goes first alternates, so that a change in the machine's load hits both alike.
    Times page, one, own;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (run % 2 == 0)) {
        one = pageRun(dir, 1);
        page = pageRun(dir, calls + 1);
      } else {
        own = direct.run(calls);
      }
    }
    if (page.cpu < 0 || one.cpu < 0 || own.cpu < 0) return 1;
    pageCpu.add(page.cpu);
    oneCpu.add(one.cpu);
    directCpu.add(own.cpu);
    pageCalls.push_back((page.cpu - one.cpu) / calls);
    directCalls.push_back(own.cpu / calls);
    pageWall.push_back((page.wall - one.wall) / calls);
    directWall.push_back(own.wall / calls);
  }
  const double pageCall = (pageCpu.get() - oneCpu.get()) / calls,
               directCall = directCpu.get() / calls;
  std::printf("K = %lu signatures of %zu bytes per run, %lu runs of each side interleaved\n", calls,
              2 * std::strlen(kText), runs);
  std::printf(
      "CPU time: dovel-page's from getrusage(RUSAGE_CHILDREN) around its run, the best page of K + "
      "1\n"
      "calls less the best page of one call; the direct rounds' from this process's CPU clock.\n"
      "Wall time: as the page measures it around its calls (the same subtraction, run by run),\n"
      "and around the direct rounds.\n\n");
  std::printf("%-34s %18s %22s\n", "", "CPU ms/call (best)", "wall ms/call (median)");
  std::printf("%-34s %18.3f %22.3f\n", "through dovel-page (zlgSignData)", pageCall * 1e3,
              dovel::bench::median(pageWall) * 1e3);
  std::printf("%-34s %18.3f %22.3f\n", "direct PKCS#11 rounds", directCall * 1e3,
              dovel::bench::median(directWall) * 1e3);
  std::printf("\nratio page/direct %.3f: plug-in overhead %.1f%% of the direct time\n",
              pageCall / directCall, 100.0 * (pageCall - directCall) / directCall);
  // Each run's pages against the direct rounds next to them in time.
  std::vector<double> ratios;
  for (size_t i = 0; i < pageCalls.size(); ++i) ratios.push_back(pageCalls[i] / directCalls[i]);
  std::printf("median of the runs' own ratios page/direct %.3f\n", dovel::bench::median(ratios));
  std::sort(directCalls.begin(), directCalls.end());
  std::printf(
      "the direct side's CPU ms/call over the runs (the machine's noise): least %.3f, median %.3f, "
      "most %.3f\n",
      directCalls.front() * 1e3, dovel::bench::median(directCalls) * 1e3, directCalls.back() * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long calls = 10, runs = 20;
  const int status = dovel::bench::parseOptions(
      argc, argv, kProgram, {{"calls", 1, 10000, &calls}, {"runs", 1, 100, &runs}}, usage);
  if (status >= 0) return status;
  dovel::bench::TempFolder folder("dovel-bench");
  if (folder.path.empty()) {
    std::fprintf(stderr, "%s: no temporary folder\n", kProgram);
    return 1;
  }
  const std::string& dir = folder.path;
  dovel::testprocess::Result keys = dovel::bench::makePageKeys(dir);
  if (keys.status != 0) {
    std::fprintf(stderr, "%s: making the keys failed:\n%s", kProgram, keys.output.c_str());
    return 1;
  }
  return bench(dir, calls, runs);
}
