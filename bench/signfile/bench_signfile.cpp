// zlgSignFile of a large file from a page in dovel-page against `openssl cms -sign` with the GOST
// engine on the same file: the CPU time of each whole process (getrusage(RUSAGE_CHILDREN) around
// its run), N runs of each side interleaved, which side goes first alternating. A 10 MB file is
// signed attached (the page's limit for an attached signature is 10 MiB), a 100 MiB file
// detached; openssl signs the same way, with its output in PEM (Base64, as the page gets it).
// The page's run holds everything a page's signature costs: the process, the libraries, the log
// in with the PIN, reading the file, the signature and its checks, the Base64 text handed back.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include "bench_support.h"
#include "page_keys.h"
#include "test_paths.h"
#include "test_process.h"

namespace {

const char* const kProgram = "bench_signfile";
const char* const kPin = "12345678";

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "Usage: %s [--runs=N] [--help]\n"
      "Prints the CPU time of zlgSignFile from a page in dovel-page and of openssl cms "
      "-sign\n"
      "with the GOST engine on the same file (10 MB attached, 100 MiB detached), and their\n"
      "ratio: least, median and most of N runs of each side, interleaved.\n"
      "  --runs=N   runs of each side, 1 to 100 (default 5)\n"
      "  --help     this text\n",
      kProgram);
}

// A file of `size` bytes that no compression or pattern makes cheaper to hash.
void makeFile(const std::string& path, size_t size) {
  std::vector<char> bytes(size);
  unsigned long long x = 0x9E3779B97F4A7C15ull;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<char>(x);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

// The CPU seconds of one child process, or a Failure with its output.
double childCpu(const std::vector<std::string>& argv, const char* what,
                const std::string& mustSay = "") {
  const double before = dovel::bench::childrenCpuSeconds();
  dovel::testprocess::Result ran = dovel::testprocess::run(argv);
  const double cpu = dovel::bench::childrenCpuSeconds() - before;
  if (ran.status != 0 || ran.output.find(mustSay) == std::string::npos)
    throw dovel::bench::Failure{std::string(what) + " failed:\n" + ran.output};
  return cpu;
}

double pageRun(const std::string& dir, const std::string& file, bool detached) {
  const std::string page = dir + "/signfile.html";
  std::ofstream(page) << "<html><body><object id='p' type='application/x-dovel'></object><script>\n"
                      << "var p = document.getElementById('p');\n"
                      << "var s = p.zlgSignFile(1, '1', '" << kPin << "', '" << file << "', "
                      << (detached ? 1 : 0) << ");\n"
                      << "if (!s) console.log('FAILED ' + p.zlgErrorCode);\n"
                      << "else console.log('SIGNED ' + s.length);\n"
                      << "</script></body></html>\n";
  return childCpu({dovel::testpaths::outDir() + "/dovel-page", page}, "the page", "SIGNED ");
}

double opensslRun(const std::string& work, const std::string& file, bool detached) {
  std::vector<std::string> argv = {"openssl",  "cms",
                                   "-sign",    "-engine",
                                   "gost",     "-binary",
                                   "-md",      "md_gost94",
                                   "-signer",  work + "/token-ca.pem",
                                   "-inkey",   work + "/token-ca.key",
                                   "-in",      file,
                                   "-outform", "PEM",
                                   "-out",     file + ".p7s"};
  if (!detached) argv.push_back("-nodetach");
  return childCpu(argv, "openssl cms -sign");
}

struct Spread {
  double least, median, most;
};

Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), dovel::bench::median(values), values.back()};
}

void row(const char* name, const Spread& page, const Spread& openssl, const Spread& ratio) {
  std::printf("%-24s %8.3f %8.3f %8.3f  %8.3f %8.3f %8.3f  %6.3f %6.3f %6.3f\n", name, page.least,
              page.median, page.most, openssl.least, openssl.median, openssl.most, ratio.least,
              ratio.median, ratio.most);
}

void run(const std::string& dir, unsigned long runs) {
  dovel::testprocess::Result keys = dovel::bench::makePageKeys(dir);
  if (keys.status != 0) throw dovel::bench::Failure{"making the keys failed:\n" + keys.output};
  const std::string work = dir + "/work";

  struct Case {
    const char* name;
    size_t size;
    bool detached;
  } cases[] = {{"10 MB, attached", 10000000, false}, {"100 MiB, detached", 104857600, true}};
  std::printf("CPU seconds of each whole process, least / median / most of %lu runs;\n", runs);
  std::printf("ratio = page / openssl, each run's from its own two figures.\n\n");
  std::printf("%-24s %26s  %26s  %20s\n", "", "page (zlgSignFile)", "openssl cms -sign", "ratio");
  for (const Case& c : cases) {
    const std::string file = dir + "/data.bin";
    makeFile(file, c.size);
    std::vector<double> page, openssl, ratio;
    for (unsigned long r = 0; r < runs; ++r) {
      double p = 0, o = 0;
      if (r % 2 == 0) {
        p = pageRun(dir, file, c.detached);
        o = opensslRun(work, file, c.detached);
      } else {
        o = opensslRun(work, file, c.detached);
        p = pageRun(dir, file, c.detached);
      }
      page.push_back(p);
      openssl.push_back(o);
      ratio.push_back(p / o);
    }
    row(c.name, spreadOf(page), spreadOf(openssl), spreadOf(ratio));
    std::remove(file.c_str());
    std::remove((file + ".p7s").c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  return dovel::bench::mainWithRuns(argc, argv, kProgram, usage, 5, run);
}
