// The plug-in's own cost: K calls of zlgSignData made by a page in dovel-page, against K rounds
// of the same PKCS#11 work done directly on the same soft token library in one process (open a
// session, log in, find the key and the certificate, PKCS#7 signature through the vendor
// extension, log out, close). Prints both times, the ratio and the plug-in's overhead.
//   bench_plugin [K]     (default 200)
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "test_paths.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;

const char* const kText = "A payment order of 1000 roubles, signed again and again";
const char* const kPin = "12345678";

using Pkcs7Sign = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_BYTE_PTR*,
                            CK_ULONG*, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG);
using FreeBuffer = CK_RV (*)(CK_BYTE_PTR);

// Milliseconds of K zlgSignData calls, as the page itself measures them; -1 on failure.
double pageRun(const std::string& dir, int rounds) {
  const std::string page = dir + "/bench.html";
  std::ofstream(page) << "<html><body><object id='p' type='application/x-dovel'></object><script>\n"
                      << "var p = document.getElementById('p');\n"
                      << "var start = Date.now();\n"
                      << "for (var i = 0; i < " << rounds << "; i++) {\n"
                      << "  if (p.zlgSignData(1, '1', '" << kPin << "', '" << kText << "', 0) === '') {\n"
                      << "    console.log('FAILED ' + p.zlgErrorCode); break;\n"
                      << "  }\n"
                      << "}\n"
                      << "console.log('ELAPSED ' + (Date.now() - start));\n"
                      << "</script></body></html>\n";
  dovel::testprocess::Result ran = dovel::testprocess::run({dovel::testpaths::outDir() + "/dovel-page", page});
  const std::string& text = ran.output;
  if (ran.status != 0) {
    std::fprintf(stderr, "dovel-page failed:\n%s", text.c_str());
    return -1;
  }
  size_t at = text.find("ELAPSED ");
  if (at == std::string::npos || text.find("FAILED ") != std::string::npos) {
    std::fprintf(stderr, "page failed:\n%s", text.c_str());
    return -1;
  }
  return std::strtod(text.c_str() + at + 8, nullptr);
}

CK_OBJECT_HANDLE findOne(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_CLASS type) {
  char id[] = "1";
  CK_ATTRIBUTE query[] = {{CKA_CLASS, &type, sizeof type}, {CKA_ID, id, 1}};
  CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
  CK_ULONG count = 0;
  if (f->C_FindObjectsInit(session, query, 2) != CKR_OK) return CK_INVALID_HANDLE;
  f->C_FindObjects(session, &found, 1, &count);
  f->C_FindObjectsFinal(session);
  return count == 1 ? found : CK_INVALID_HANDLE;
}

// Milliseconds of K rounds of the same work straight on the library; -1 on failure.
double directRun(int rounds) {
  void* library = dlopen((dovel::testpaths::outDir() + "/rtPKCS11ZMR.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return -1;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  auto sign = reinterpret_cast<Pkcs7Sign>(dlsym(library, "C_EX_PKCS7Sign"));
  auto release = reinterpret_cast<FreeBuffer>(dlsym(library, "C_EX_FreeBuffer"));
  CK_FUNCTION_LIST* f = nullptr;
  if (getList == nullptr || sign == nullptr || release == nullptr || getList(&f) != CKR_OK ||
      f->C_Initialize(nullptr) != CKR_OK) {
    return -1;
  }
  CK_SLOT_ID slot = 0;
  CK_ULONG slots = 1;
  double result = -1;
  std::vector<CK_BYTE> data;
  for (const char* c = kText; *c != '\0'; ++c) {  // the UTF-16LE bytes the plug-in signs
    data.push_back(static_cast<CK_BYTE>(*c));
    data.push_back(0);
  }
  if (f->C_GetSlotList(CK_TRUE, &slot, &slots) == CKR_OK && slots == 1) {
    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < rounds && ok; ++i) {
      CK_SESSION_HANDLE session = 0;
      ok = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK;
      if (!ok) break;
      ok = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)),
                      std::strlen(kPin)) == CKR_OK;
      CK_OBJECT_HANDLE key = ok ? findOne(f, session, CKO_PRIVATE_KEY) : CK_INVALID_HANDLE;
      CK_OBJECT_HANDLE certificate = ok ? findOne(f, session, CKO_CERTIFICATE) : CK_INVALID_HANDLE;
      ok = ok && key != CK_INVALID_HANDLE && certificate != CK_INVALID_HANDLE;
      CK_BYTE_PTR envelope = nullptr;
      CK_ULONG length = 0;
      ok = ok && sign(session, data.data(), data.size(), certificate, &envelope, &length, 0, nullptr, 0, 0) == CKR_OK;
      if (envelope != nullptr) release(envelope);
      f->C_Logout(session);
      f->C_CloseSession(session);
    }
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (ok) result = took.count();
  }
  f->C_Finalize(nullptr);
  dlclose(library);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: bench_plugin [K]\n");
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "dovel-bench.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string dir = pattern;
  fs::create_directory(dir + "/tmp");
  setenv("DOVEL_TOKEN_DIR", (dir + "/tokens").c_str(), 1);
  setenv("DOVEL_CAPI_HOME", (dir + "/capi").c_str(), 1);
  setenv("DOVEL_ANSWERS", (dir + "/answers").c_str(), 1);
  setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
  int status = 1;
  dovel::testprocess::Result keys = dovel::testprocess::run(
      {"/bin/bash", dovel::testpaths::sourceDir() + "/tests/plugin/make_keys.sh", dovel::testpaths::outDir(), dir + "/work"});
  if (keys.status != 0) {
    std::fprintf(stderr, "making the keys failed:\n%s", keys.output.c_str());
  } else {
    double page = pageRun(dir, rounds);
    double direct = directRun(rounds);
    if (page > 0 && direct > 0) {
      std::printf("K = %d signatures of %zu bytes\n", rounds, 2 * std::strlen(kText));
      std::printf("through dovel-page (zlgSignData): %10.1f ms  %8.3f ms/call\n", page, page / rounds);
      std::printf("direct PKCS#11 rounds:            %10.1f ms  %8.3f ms/round\n", direct, direct / rounds);
      std::printf("ratio %.3f, plug-in overhead %.1f%% of the direct time\n", page / direct,
                  100.0 * (page - direct) / direct);
      status = 0;
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
