// The tools as a user meets them: each tool's bad command lines refused with status 2 and a
// message naming what was wrong, --help on stdout; dovel-token refusing PINs on the command line;
// non-certificates refused by import-cert; dovel-capi leaving nothing behind; the demo's summary.
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dovel_token_control.h"
#include "fifo_guard.h"
#include "test_files.h"
#include "test_paths.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;

const char* const kProvider = "Halvark GOST R 34.10-2001 Cryptographic Service Provider";

using dovel::testfiles::readFile;
using dovel::testfiles::writeFile;
using Result = dovel::testprocess::Result;

// A fresh folder per test; every state folder the tools read points into it.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {{"DOVEL_TOKEN_DIR", f("tokens")},
            {"DOVEL_CAPI_HOME", f("capi")},
            {"DOVEL_ANSWERS", f("answers")},
            {"TMPDIR", dir_}};
  }
  std::string f(const std::string& name) const { return scratch_.file(name); }

  // Runs a program with standard input from `input`, stdout and stderr apart.
  Result run(const std::vector<std::string>& argv, const std::string& input = "") {
    dovel::testprocess::Options options;
    for (const auto& [name, value] : env_) options.env.push_back(name + "=" + value);
    options.input = input;
    options.stderrTo = dovel::testprocess::Stderr::separate;
    return dovel::testprocess::run(argv, options);
  }
  Result token(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), dovel::testpaths::inBuild(DOVEL_TOKEN_TOOL));
    return run(args, input);
  }
  Result capi(std::vector<std::string> args) {
    args.insert(args.begin(), dovel::testpaths::inBuild(DOVEL_CAPI_TOOL));
    return run(args);
  }
  void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A GOST CA made by openssl, and files that are not certificates.
  void makeFiles() {
    openssl({"req", "-engine", "gost", "-x509", "-newkey", "gost2001", "-pkeyopt", "paramset:A",
             "-nodes", "-keyout", f("ca.key"), "-out", f("ca.pem"), "-subj", "/CN=Test CA", "-days",
             "30"});
    openssl({"x509", "-in", f("ca.pem"), "-outform", "DER", "-out", f("ca.der")});
    openssl({"req", "-engine", "gost", "-new", "-key", f("ca.key"), "-subj", "/CN=Request",
             "-outform", "DER", "-out", f("request.der")});
    openssl({"pkey", "-engine", "gost", "-in", f("ca.key"), "-pubout", "-out", f("public.pem")});
    writeFile(f("empty"), "");
    writeFile(f("text"), "just some text\n");
    writeFile(f("trailing.der"), readFile(f("ca.der")) + "junk");
    std::string der = readFile(f("ca.der"));
    writeFile(f("cut.der"), der.substr(0, der.size() / 2));
  }
  // A PIN file as it should be kept: only its owner reads it.
  void pin(const std::string& name, const std::string& value) {
    writeFile(f(name), value + "\n");
    fs::permissions(f(name), fs::perms::owner_read | fs::perms::owner_write);
  }

  // A token initialised with its PINs in user.pin (1234) and so.pin.
  void initToken() {
    pin("user.pin", "1234");
    pin("so.pin", "87654321");
    ASSERT_EQ(
        token({"init", "--label", "t", "--so-pin-file", f("so.pin"), "--pin-file", f("user.pin")})
            .status,
        0);
  }

  // After makeFiles: a token whose key pair `id` has a certificate from the test CA (user.pin
  // holds its PIN), and a provider container "c" whose signature key has a self-signed one.
  void tokenAndContainerThatSign(const std::string& id = "1") {
    initToken();
    if (HasFatalFailure()) return;
    ASSERT_EQ(token({"keygen", "--id", id, "--pin-file", f("user.pin")}).status, 0);
    ASSERT_EQ(token({"pubkey", "--id", id, "--out", f("key" + id + ".pem")}).status, 0);
    openssl({"x509", "-engine", "gost", "-new", "-subj", "/CN=Token User " + id, "-force_pubkey",
             f("key" + id + ".pem"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-days", "30",
             "-out", f("user" + id + ".pem")});
    Result stored = token({"import-cert", "--id", id, "--file", f("user" + id + ".pem"),
                           "--pin-file", f("user.pin")});
    ASSERT_EQ(stored.status, 0) << stored.err;
    ASSERT_EQ(capi({"install-provider", kProvider}).status, 0);
    Result made = capi({"create-container", "--provider", kProvider, "--container", "c", "--keys",
                        "signature", "--pin-file", f("user.pin")});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  dovel::testfiles::ScratchDir scratch_{"tools"};
  const std::string dir_ = scratch_.path();
  std::map<std::string, std::string> env_;
};

struct BadLine {
  std::vector<std::string> args;
  int status;
  const char* message;  // expected in stderr (stdout for --help)
};

std::string show(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += " " + a;
  return line;
}

// One table per tool: an unknown option, a missing value, a bad number and --help, and the
// refusals each tool has of its own. Nothing on these lines reaches a token or a container.
TEST_F(ToolsTest, EachToolRefusesBadCommandLinesByName) {
  const std::map<std::string, std::vector<BadLine>> tables = {
      {dovel::testpaths::inBuild(DOVEL_TOKEN_TOOL),
       {{{"keygen", "--paramsett", "B", "--id", "1"}, 2, "dovel-token: unknown option --paramsett"},
        {{"keygen", "--id"}, 2, "dovel-token: option --id needs a value"},
        {{"--slot", "one", "list"}, 2, "dovel-token: --slot: \"one\" is not a whole number"},
        {{"--slot", "-1", "list"}, 2, "dovel-token: --slot: \"-1\" is not a whole number"},
        {{"keygen", "--id", "1", "--paramset", "D"},
         2,
         "--paramset: \"D\" is not one of A, B, C, XA, XB"},
        {{"list", "--login=yes"}, 2, "dovel-token: option --login takes no value"},
        {{"list", "--log"}, 2, "dovel-token: unknown option --log"},
        {{"pubkey", "--id", "1", "--out", "x", "--detached"},
         2,
         "option --detached does not apply to pubkey"},
        {{"keygen"}, 2, "dovel-token: keygen needs --id"},
        {{"frobnicate"}, 2, "dovel-token: unknown command \"frobnicate\""},
        {{}, 2, "dovel-token: no command given"},
        {{"init", "--label", std::string(33, 'x')},
         2,
         "the label is 33 bytes long; at most 32 fit"},
        {{"init", "--label", "\xC3\x28"}, 2, "the label is not valid UTF-8"},
        {{"--help"}, 0, "usage: dovel-token"}}},
      {dovel::testpaths::inBuild(DOVEL_CAPI_TOOL),
       {{{"create-container", "--provider", "P", "--container", "c", "--keyz", "exchange"},
         2,
         "dovel-capi: unknown option --keyz"},
        {{"sign", "--provider"}, 2, "dovel-capi: option --provider needs a value"},
        {{"install-provider", "P", "--type", "x"},
         2,
         "dovel-capi: --type: \"x\" is not a whole number"},
        {{"create-container", "--provider", "P", "--container", "c", "--days", "0"},
         2,
         "dovel-capi: --days: \"0\" is not a whole number from 1"},
        {{"create-container", "--provider", "P", "--container", "c", "--days", "-5"},
         2,
         "--days: \"-5\""},
        {{"create-container", "--provider", "P", "--container", "c", "--keys", "all"},
         2,
         "--keys: \"all\" is not one of both, exchange, signature"},
        {{"list-store", "--detached"}, 2, "option --detached does not apply to list-store"},
        {{"providers", "extra"}, 2, "dovel-capi: unexpected \"extra\""},
        {{"install-provider"}, 2, "install-provider needs the provider's NAME"},
        {{"sign", "--provider", "P", "--container", "c", "--in", "x"},
         2,
         "dovel-capi: sign needs --out"},
        {{"--help"}, 0, "usage: dovel-capi"}}},
      {dovel::testpaths::inBuild(DOVEL_UTILS_DEMO),
       {{{"fio", "--name", "x"}, 2, "dovel-utils-demo: unknown option --name"},
        {{"fio"}, 2, "dovel-utils-demo: fio takes one argument"},
        {{"uuid", "x"}, 2, "dovel-utils-demo: unknown command \"uuid\""},
        {{"cert", "/nonexistent/file"}, 1, "dovel-utils-demo: cannot read /nonexistent/file"},
        {{"--help"}, 0, "usage: dovel-utils-demo"}}},
      {dovel::testpaths::inBuild(DOVEL_TOKEN_DEMO),
       {{{"keys", "1", "--verbose"}, 2, "dovel-token-demo: unknown option --verbose"},
        {{"keys", "one"}, 2, "dovel-token-demo: SLOT: \"one\" is not a whole number"},
        {{"sign", "1", "1", "pin", "file", "2"},
         2,
         "dovel-token-demo: DETACHED: \"2\" is not a whole number from 0 to 1"},
        {{"keys"}, 2, "dovel-token-demo: keys takes 1 arguments, not 0"},
        {{"--help"}, 0, "usage: dovel-token-demo"}}},
      {dovel::testpaths::inBuild(DOVEL_GOSTMODULE_DEMO),
       {{{"data", "out", "--detach"}, 2, "dovel-gostmodule-demo: unknown option --detach"},
        {{"data"}, 2, "dovel-gostmodule-demo: give DATA and OUTDIR"},
        {{"/nonexistent/data", "out"}, 1, "dovel-gostmodule-demo: cannot read /nonexistent/data"},
        {{"--help"}, 0, "usage: dovel-gostmodule-demo"}}},
  };
  for (const auto& [tool, lines] : tables) {
    for (const BadLine& line : lines) {
      std::vector<std::string> argv = line.args;
      argv.insert(argv.begin(), tool);
      Result r = run(argv);
      std::string where = tool + show(line.args);
      EXPECT_EQ(r.status, line.status) << where << "\n" << r.err;
      const std::string& text = line.status == 0 ? r.output : r.err;
      EXPECT_NE(text.find(line.message), std::string::npos)
          << where << "\nstdout: " << r.output << "\nstderr: " << r.err;
      if (line.status == 0) EXPECT_EQ(r.err, "") << where;
      else EXPECT_EQ(r.output, "") << where;
    }
  }
  // None of the refused lines made a token or a provider's home.
  EXPECT_FALSE(fs::exists(f("tokens")));
  EXPECT_FALSE(fs::exists(f("capi")));
}

// A PIN on the command line is visible to every user (ps, /proc): dovel-token refuses it before
// it touches the token, and takes it from a file, standard input or nowhere else.
TEST_F(ToolsTest, TokenRefusesAPinOnTheCommandLineAndTakesItFromAFileOrStandardInput) {
  pin("so.pin", "87654321");
  pin("user.pin", "1234");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"init", "--label", "t", "--so-pin", "87654321", "--pin-file", f("user.pin")},
           {"init", "--label", "t", "--so-pin-file", f("so.pin"), "--pin", "1234"},
           {"keygen", "--id", "1", "--pin=1234"}}) {
    Result r = token(args);
    EXPECT_EQ(r.status, 2) << show(args);
    EXPECT_NE(r.err.find("is refused: a PIN on the command line can be read by every user"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("1234"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(f("tokens")));

  // No terminal and no PIN source: refused with what to do, not a hang on a prompt.
  Result none = token({"init", "--label", "t"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no SO PIN: give --so-pin-file FILE or --pin-stdin"), std::string::npos)
      << none.err;

  Result init = token({"init", "--label", "t", "--pin-stdin"}, "87654321\n1234\n");
  ASSERT_EQ(init.status, 0) << init.err;
  Result keygen = token({"keygen", "--id", "1", "--pin-file", f("user.pin")});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  // The same id again is refused: a second key pair would make every lookup by id ambiguous.
  Result again = token({"keygen", "--id", "1", "--pin-stdin"}, "1234\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("id \"1\" is already used on the token"), std::string::npos)
      << again.err;
  // A wrong PIN is told in words, with the tries left.
  pin("wrong.pin", "0000");
  Result wrong = token({"keygen", "--id", "2", "--pin-file", f("wrong.pin")});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("wrong PIN, 9 tries left"), std::string::npos) << wrong.err;
  Result list = token({"list", "--pin-file", f("user.pin")});
  EXPECT_NE(list.output.find("private key  id \"1\""), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("2 objects"), std::string::npos) << list.output;
}

// list shows every object, also beyond the first 256 a single search call returns.
TEST_F(ToolsTest, TokenListShowsEveryObject) {
  setenv("DOVEL_TOKEN_DIR", f("tokens").c_str(), 1);
  void* handle =
      dlopen((dovel::testpaths::outDir() + "/qvpkcs11.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  auto controlOf =
      reinterpret_cast<DovelTokenControlFunction>(dlsym(handle, DOVEL_TOKEN_CONTROL_NAME));
  CK_FUNCTION_LIST* p11 = nullptr;
  DovelTokenControl* control = nullptr;
  ASSERT_TRUE(get && controlOf && get(&p11) == CKR_OK && controlOf(&control) == CKR_OK);
  ASSERT_EQ(control->initToken(0, "many", "87654321", "1234"), CKR_OK);
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            CKR_OK);
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  for (int i = 0; i < 300; ++i) {
    std::string label = "object " + std::to_string(i);
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data, sizeof data},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_LABEL, label.data(), label.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(p11->C_CreateObject(s, tmpl, 3, &h), CKR_OK) << i;
  }
  p11->C_CloseSession(s);
  p11->C_Finalize(nullptr);
  dlclose(handle);

  Result r = token({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.output.find("label \"object 299\""), std::string::npos);
  EXPECT_NE(r.output.find("300 objects"), std::string::npos)
      << r.output.substr(r.output.size() > 200 ? r.output.size() - 200 : 0);
}

// import-cert takes a certificate, DER or PEM, and nothing else, in both tools.
TEST_F(ToolsTest, ImportCertRefusesWhatIsNotACertificate) {
  makeFiles();
  if (HasFatalFailure()) return;
  initToken();
  if (HasFatalFailure()) return;
  ASSERT_EQ(capi({"install-provider", kProvider}).status, 0);
  Result made = capi(
      {"create-container", "--provider", kProvider, "--container", "c", "--keys", "signature"});
  ASSERT_EQ(made.status, 0) << made.err;

  for (const char* name :
       {"empty", "text", "request.der", "public.pem", "trailing.der", "cut.der"}) {
    Result t = token({"import-cert", "--id", "1", "--file", f(name), "--pin-file", f("user.pin")});
    EXPECT_EQ(t.status, 1) << name;
    EXPECT_NE(t.err.find("not a certificate"), std::string::npos) << name << ": " << t.err;
    Result c =
        capi({"import-cert", "--provider", kProvider, "--container", "c", "--file", f(name)});
    EXPECT_EQ(c.status, 1) << name;
    EXPECT_NE(c.err.find("not a certificate"), std::string::npos) << name << ": " << c.err;
  }
  Result listed = token({"list", "--pin-file", f("user.pin")});
  EXPECT_NE(listed.output.find("0 objects"), std::string::npos) << listed.output;

  // A certificate goes in only beside its own key pair: one for another key (the CA's own) or for
  // an id without a key pair is refused in words, and nothing is stored.
  for (const char* id : {"1", "2"}) {
    ASSERT_EQ(token({"keygen", "--id", id, "--pin-file", f("user.pin")}).status, 0);
    ASSERT_EQ(token({"pubkey", "--id", id, "--out", f(std::string("key") + id + ".pem")}).status,
              0);
    openssl({"x509", "-engine", "gost", "-new", "-subj", std::string("/CN=User ") + id,
             "-force_pubkey", f(std::string("key") + id + ".pem"), "-CA", f("ca.pem"), "-CAkey",
             f("ca.key"), "-days", "30", "-out", f(std::string("user") + id + ".pem")});
  }
  openssl({"x509", "-in", f("user2.pem"), "-outform", "DER", "-out", f("user2.der")});
  for (const char* name : {"ca.pem", "ca.der"}) {
    Result t = token({"import-cert", "--id", "1", "--file", f(name), "--pin-file", f("user.pin")});
    EXPECT_EQ(t.status, 1) << name;
    EXPECT_NE(
        t.err.find(std::string("the certificate of \"CN=Test CA\" in ") + f(name) +
                   " is for another key: its public key is not that of the key pair with id \"1\""),
        std::string::npos)
        << t.err;
  }
  Result noKey =
      token({"import-cert", "--id", "3", "--file", f("user1.pem"), "--pin-file", f("user.pin")});
  EXPECT_EQ(noKey.status, 1);
  EXPECT_NE(noKey.err.find("there is no key pair with id \"3\" on the token"), std::string::npos)
      << noKey.err;
  EXPECT_EQ(token({"list", "--pin-file", f("user.pin")}).output.find("certificate "),
            std::string::npos);
  writeFile(f("doc"), "contract\n");
  Result unsigned_ = token(
      {"sign", "--id", "1", "--in", f("doc"), "--out", f("doc.p7s"), "--pin-file", f("user.pin")});
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_NE(unsigned_.err.find("there is no certificate with id \"1\""), std::string::npos)
      << unsigned_.err;

  // The real thing goes in, from PEM and from DER; the container refuses a certificate of
  // another key in words and by name.
  Result pem =
      token({"import-cert", "--id", "1", "--file", f("user1.pem"), "--pin-file", f("user.pin")});
  EXPECT_EQ(pem.status, 0) << pem.err;
  Result der =
      token({"import-cert", "--id", "2", "--file", f("user2.der"), "--pin-file", f("user.pin")});
  EXPECT_EQ(der.status, 0) << der.err;
  Result other =
      capi({"import-cert", "--provider", kProvider, "--container", "c", "--file", f("ca.pem")});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("the certificate is for another key (NTE_BAD_PUBLIC_KEY)"),
            std::string::npos)
      << other.err;
}

// A container certified by an outside CA: request, openssl issues, import-cert, sign, verify.
// A failed create-container leaves the name free; delete-container removes the store entries.
TEST_F(ToolsTest, CapiContainerLifeWithAnOutsideCa) {
  makeFiles();
  if (HasFatalFailure()) return;
  pin("user.pin", "5678");
  ASSERT_EQ(capi({"install-provider", kProvider}).status, 0);

  Result failed = capi({"create-container", "--provider", kProvider, "--container", "u",
                        "--issuer-container", "missing", "--store"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("NTE_BAD_KEYSET"), std::string::npos) << failed.err;
  EXPECT_EQ(capi({"list-containers"}).output.find("\tu"), std::string::npos);

  Result made = capi({"create-container", "--provider", kProvider, "--container", "u", "--keys",
                      "signature", "--pin-file", f("user.pin")});
  ASSERT_EQ(made.status, 0) << made.err;
  Result exists = capi({"create-container", "--provider", kProvider, "--container", "u"});
  EXPECT_EQ(exists.status, 1);
  EXPECT_NE(exists.err.find("the container already exists"), std::string::npos) << exists.err;
  EXPECT_NE(capi({"list-containers"}).output.find("\tu\tsignature"), std::string::npos)
      << "the first one stays";

  Result req =
      capi({"request", "--provider", kProvider, "--container", "u", "--pin-file", f("user.pin"),
            "--subject", "CN=Outside User, O=Dovel, C=RU", "--out", f("u.req")});
  ASSERT_EQ(req.status, 0) << req.err;
  openssl({"req", "-engine", "gost", "-inform", "DER", "-in", f("u.req"), "-verify", "-noout"});
  openssl({"x509", "-engine", "gost", "-req", "-inform", "DER", "-in", f("u.req"), "-CA",
           f("ca.pem"), "-CAkey", f("ca.key"), "-set_serial", "9", "-days", "30", "-out",
           f("u.pem")});
  Result imported = capi({"import-cert", "--provider", kProvider, "--container", "u", "--pin-file",
                          f("user.pin"), "--file", f("u.pem"), "--store"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(capi({"list-store"}).output.find("Outside User\tissuer: Test CA"), std::string::npos);

  writeFile(f("doc"), "signed by a key an outside CA certified\n");
  Result signed_ = capi({"sign", "--provider", kProvider, "--container", "u", "--pin-file",
                         f("user.pin"), "--in", f("doc"), "--out", f("doc.p7s"), "--detached"});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  openssl({"cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in", f("doc.p7s"),
           "-content", f("doc"), "-CAfile", f("ca.pem"), "-out", f("verified")});

  pin("wrong.pin", "0000");
  Result wrong = capi({"sign", "--provider", kProvider, "--container", "u", "--pin-file",
                       f("wrong.pin"), "--in", f("doc"), "--out", f("x")});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("wrong PIN (SCARD_W_WRONG_CHV)"), std::string::npos) << wrong.err;

  Result deleted = capi({"delete-container", "--provider", kProvider, "--container", "u"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(capi({"list-store"}).output, "");
  EXPECT_EQ(capi({"list-containers"}).output.find("\tu"), std::string::npos);
  Result twice = capi({"delete-container", "--provider", kProvider, "--container", "u"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("there is no such container (NTE_BAD_KEYSET)"), std::string::npos)
      << twice.err;
}

std::string hexOf(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    hex += "0123456789abcdef"[c >> 4];
    hex += "0123456789abcdef"[c & 15];
  }
  return hex;
}

// The file that holds container `name` in the CryptoAPI stand-in's home (found by the name it
// records, in hexadecimal), or "" when there is none.
std::string containerFile(const std::string& home, const std::string& name) {
  for (const auto& folder : fs::directory_iterator(home + "/containers"))
    for (const auto& entry : fs::directory_iterator(folder))
      if (readFile(entry.path()).rfind("name " + hexOf(name) + "\n", 0) == 0) return entry.path();
  return "";
}

// The certificate field (hexadecimal DER, the last of its "key" line) of key `keySpec` in a
// container file's text; given `replacement`, the text with that field replaced, as another
// program could write it.
std::string certificateField(const std::string& text, int keySpec,
                             const std::string* replacement = nullptr) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("key " + std::to_string(keySpec) + " ", 0) == 0) {
      if (replacement == nullptr) return line.substr(line.rfind(' ') + 1);
      line = line.substr(0, line.rfind(' ') + 1) + *replacement;
    }
    out += line + "\n";
  }
  return out;
}

// sign makes a signature only with a certificate it verifies with: a container file given another
// key's certificate, or an RSA one, signs nothing.
TEST_F(ToolsTest, CapiSignsOnlyWithTheKeysOwnCertificate) {
  ASSERT_EQ(capi({"install-provider", kProvider}).status, 0);
  for (const char* name : {"alice", "bob"})
    ASSERT_EQ(capi({"create-container", "--provider", kProvider, "--container", name, "--keys",
                    "signature", "--subject", std::string("CN=") + name})
                  .status,
              0);
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("rsa.key"), "-subj",
           "/CN=alice", "-days", "1", "-outform", "DER", "-out", f("rsa.der")});
  const std::string alice = containerFile(f("capi"), "alice");
  const std::string own = readFile(alice);
  const std::string bob = certificateField(readFile(containerFile(f("capi"), "bob")), 2);
  writeFile(f("doc"), "document\n");
  const std::vector<std::string> sign = {"sign", "--provider", kProvider, "--container", "alice",
                                         "--in", f("doc"),     "--out",   f("doc.p7s")};
  for (const auto& [what, hexDer] :
       {std::pair{"another key's", bob}, {"RSA", hexOf(readFile(f("rsa.der")))}}) {
    SCOPED_TRACE(what);
    writeFile(alice, certificateField(own, 2, &hexDer));
    Result r = capi(sign);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "dovel-capi: cannot sign with the signature key: the certificate is for another key "
              "(NTE_BAD_PUBLIC_KEY)\n");
    EXPECT_FALSE(fs::exists(f("doc.p7s")));
  }
  writeFile(alice, own);
  Result r = capi(sign);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(capi({"export-cert", "--provider", kProvider, "--container", "alice", "--out",
                  f("alice.der")})
                .status,
            0);
  openssl({"x509", "-inform", "DER", "-in", f("alice.der"), "-out", f("alice.pem")});
  openssl({"cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in", f("doc.p7s"),
           "-CAfile", f("alice.pem"), "-out", f("verified")});
  EXPECT_EQ(readFile(f("verified")), "document\n");
}

// The stand-in lists container names in the system code page (Windows-1251): a name or a PIN with
// a character it lacks would read as another with "?" in its place, so neither is taken.
TEST_F(ToolsTest, CapiRefusesNamesAndPinsOutsideTheCodePage) {
  ASSERT_EQ(capi({"install-provider", kProvider}).status, 0);
  Result name = capi({"create-container", "--provider", kProvider, "--container", "a✓b"});
  EXPECT_EQ(name.status, 2);
  EXPECT_EQ(name.err,
            "dovel-capi: --container: \"a✓b\" has characters outside the system code page "
            "(Windows-1251), which a container name cannot hold\n");
  pin("japanese.pin", "日本語パス");
  Result pinned = capi({"create-container", "--provider", kProvider, "--container", "c",
                        "--pin-file", f("japanese.pin")});
  EXPECT_EQ(pinned.status, 1);
  EXPECT_EQ(pinned.err, "dovel-capi: the PIN in " + f("japanese.pin") +
                            " has characters outside the system code page (Windows-1251): a PIN "
                            "cannot hold them\n");
  EXPECT_EQ(capi({"list-containers"}).output, "");
  // Its own letters are taken.
  pin("cyrillic.pin", "пароль");
  EXPECT_EQ(capi({"create-container", "--provider", kProvider, "--container", "ключ", "--pin-file",
                  f("cyrillic.pin")})
                .status,
            0);
}

// A container file that cannot be read is no container, but it is not passed over in silence:
// list-containers names it and says why, and delete-container removes it by its name, a link
// itself and never what it points to.
TEST_F(ToolsTest, CapiNamesUnreadableContainersAndDeletesThem) {
  ASSERT_EQ(capi({"install-provider", kProvider}).status, 0);
  for (const char* name : {"broken", "linked", "good"})
    ASSERT_EQ(capi({"create-container", "--provider", kProvider, "--container", name, "--keys",
                    "signature"})
                  .status,
              0);
  const std::string broken = containerFile(f("capi"), "broken"),
                    linked = containerFile(f("capi"), "linked");
  writeFile(broken, "name 62726f6b656e\nkey 2 A not-hex plain - -\n");
  fs::rename(linked, f("elsewhere.ctr"));
  fs::create_symlink(f("elsewhere.ctr"), linked);

  Result list = capi({"list-containers"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.output, std::string(kProvider) + "\tgood\tsignature: good / good\n");
  EXPECT_NE(
      list.err.find("dovel: passing over " + broken + ": it cannot be read as a key container\n"),
      std::string::npos)
      << list.err;
  EXPECT_NE(list.err.find("dovel: passing over " + linked + ": it is a symbolic link\n"),
            std::string::npos)
      << list.err;

  for (const char* name : {"broken", "linked"}) {
    Result deleted = capi({"delete-container", "--provider", kProvider, "--container", name});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.output,
              "deleted container \"" + std::string(name) + "\" of \"" + kProvider + "\"\n");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(broken)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
  EXPECT_TRUE(fs::is_regular_file(f("elsewhere.ctr")));
  Result after = capi({"list-containers"});
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(after.output, list.output);
}

// Names and labels that the tools list come from certificates and tokens, and may hold control
// characters: each listing keeps one line per entry, the characters written as the log writes
// them ("\n", "\t", "\x1b"), other text (Cyrillic too) as it is; where the line quotes the text,
// a quote in it is escaped. The same in error lines.
TEST_F(ToolsTest, ListingsKeepOneLineAnEntryWhateverTheNamesHold) {
  makeFiles();
  if (HasFatalFailure()) return;
  const std::string ivan = "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd \"Quoted\"";
  struct Case {
    std::string raw, shown;
    std::string quoted;  // between quotes: empty when as shown
  } cases[] = {
      {"Line one\nLine two", "Line one\\nLine two", ""},
      {"tab\there\rback", "tab\\there\\rback", ""},
      {"esc\x1b[2J\x7f", "esc\\x1b[2J\\x7f", ""},
      {ivan, ivan, "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd \\\"Quoted\\\""},
  };
  pin("user.pin", "1234");
  pin("so.pin", "87654321");
  const std::string userPin = f("user.pin");
  Result init =
      token({"init", "--label", cases[0].raw, "--so-pin-file", f("so.pin"), "--pin-file", userPin});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.output, "token in slot 0 initialised, label \"" + cases[0].shown + "\"\n");
  ASSERT_EQ(capi({"install-provider", kProvider}).status, 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.shown);
    const std::string quoted = c.quoted.empty() ? c.shown : c.quoted;
    // A key pair on the token under the text as its id.
    ASSERT_EQ(token({"keygen", "--id", c.raw, "--pin-file", userPin}).status, 0);
    Result list = token({"list", "--pin-file", userPin});
    const std::string privateKey = "\nprivate key  id \"" + quoted + "\" label \"Private Key\"\n";
    EXPECT_NE(list.output.find(privateKey), std::string::npos) << list.output;
    // A container whose certificate, issued by openssl, has the text as its common name.
    const std::string container = "c" + std::to_string(i), request = f(container + ".req");
    const std::string certificate = f(container + ".pem");
    ASSERT_EQ(capi({"create-container", "--provider", kProvider, "--container", container, "--keys",
                    "signature"})
                  .status,
              0);
    ASSERT_EQ(capi({"request", "--provider", kProvider, "--container", container, "--subject",
                    "CN=x", "--out", request})
                  .status,
              0);
    openssl({"req", "-engine", "gost", "-x509", "-inform", "DER", "-in", request, "-utf8", "-subj",
             "/CN=" + c.raw, "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-out", certificate});
    Result imported = capi({"import-cert", "--provider", kProvider, "--container", container,
                            "--file", certificate, "--store"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    Result store = capi({"list-store"});
    const std::string key = std::string(kProvider) + " / " + container + " / signature";
    const std::string stored = c.shown + "\tissuer: Test CA\tkey: " + key + "\n";
    EXPECT_NE(store.output.find(stored), std::string::npos) << store.output;
    Result containers = capi({"list-containers"});
    const std::string certified = "\t" + container + "\tsignature: " + c.shown + " / Test CA";
    EXPECT_NE(containers.output.find(certified), std::string::npos) << containers.output;
    // An error line that names the text stays one line too.
    Result again = token({"keygen", "--id", c.raw, "--pin-file", userPin});
    EXPECT_EQ(again.err, "dovel-token: id \"" + quoted +
                             "\" is already used on the token (2 objects); choose another id\n");
  }
  // Every entry on a line of its own (the token's list ends with a count).
  auto lines = [](const Result& r) {
    return size_t(std::count(r.output.begin(), r.output.end(), '\n'));
  };
  EXPECT_EQ(lines(capi({"list-store"})), std::size(cases));
  EXPECT_EQ(lines(capi({"list-containers"})), std::size(cases));
  EXPECT_EQ(lines(token({"list", "--pin-file", userPin})), 2 * std::size(cases) + 1);
}

// Every line the tools print escapes what it shows of a name, a label, an id or a path given to
// them: no character of it ends the line or hides (control characters, C1 controls, U+2028,
// U+2029, bytes that are no UTF-8), and where the line quotes it, a quote or backslash in it
// cannot end the quotes.
TEST_F(ToolsTest, EveryLineOfTheToolsEscapesWhatItShows) {
  const struct Text {
    std::string raw, quoted;
    bool container;  // also a container's name (the provider's code page holds it)
  } texts[] = {
      {"line\nfeed", "\"line\\nfeed\"", true},
      {"tab\tesc\x1b[2J", "\"tab\\tesc\\x1b[2J\"", true},
      {"say \"hi\" C:\\dir", "\"say \\\"hi\\\" C:\\\\dir\"", true},
      {"raw \xFF byte", "\"raw \\xff byte\"", false},
      {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9",
       "\"nel\\xc2\\x85 ls\\xe2\\x80\\xa8 ps\\xe2\\x80\\xa9\"", false},
  };
  pin("user.pin", "1234");
  pin("so.pin", "87654321");
  const std::string label = "say \"hi\" \\ \xC2\x85";
  Result init =
      token({"init", "--label", label, "--so-pin-file", f("so.pin"), "--pin-file", f("user.pin")});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.output, "token in slot 0 initialised, label \"say \\\"hi\\\" \\\\ \\xc2\\x85\"\n");
  ASSERT_EQ(capi({"install-provider", kProvider}).status, 0);
  const std::string provider = std::string("\"") + kProvider + "\"";
  for (const Text& t : texts) {
    SCOPED_TRACE(t.quoted);
    Result keygen = token({"keygen", "--id", t.raw, "--pin-file", f("user.pin")});
    EXPECT_EQ(keygen.output, "key pair generated, id " + t.quoted + ", parameter set A\n");
    Result list = token({"list", "--pin-file", f("user.pin")});
    EXPECT_NE(list.output.find("\nprivate key  id " + t.quoted + " label \"Private Key\"\n"),
              std::string::npos)
        << list.output;
    if (!t.container) continue;
    Result made = capi({"create-container", "--provider", kProvider, "--container", t.raw, "--keys",
                        "signature", "--subject", "CN=x"});
    EXPECT_EQ(made.output,
              "container " + t.quoted + " of " + provider + ": signature key with a certificate\n");
    Result request = capi({"request", "--provider", kProvider, "--container", t.raw, "--subject",
                           "CN=x", "--out", f("r.der")});
    EXPECT_EQ(request.output, "request for the signature key of " + t.quoted + " written to " +
                                  f("r.der") + " (DER)\n");
    Result deleted = capi({"delete-container", "--provider", kProvider, "--container", t.raw});
    EXPECT_EQ(deleted.output, "deleted container " + t.quoted + " of " + provider + "\n");
    Result again = capi({"delete-container", "--provider", kProvider, "--container", t.raw});
    EXPECT_EQ(again.err, "dovel-capi: cannot delete the container " + t.quoted +
                             ": there is no such container (NTE_BAD_KEYSET)\n");
  }
}

// A FIFO in a state folder holds no command up: in the MY store and among the containers it is
// passed over and the rest is listed; in place of a file that a command must read (the list of
// providers, a token's own files) it is refused at once with the reason.
TEST_F(ToolsTest, FifosInTheStateFoldersArePassedOverOrRefusedAtOnce) {
  ASSERT_EQ(capi({"install-provider", kProvider}).status, 0);
  ASSERT_EQ(capi({"create-container", "--provider", kProvider, "--container", "c", "--keys",
                  "signature", "--store"})
                .status,
            0);
  const Result store = capi({"list-store"}), containers = capi({"list-containers"});
  ASSERT_EQ(store.status, 0) << store.err;
  ASSERT_NE(store.output, "");
  ASSERT_EQ(containers.status, 0) << containers.err;
  const std::string home = f("capi");
  std::vector<std::string> fifos = {home + "/store/MY/x.crt"};
  for (const auto& entry : fs::directory_iterator(home + "/containers"))
    fifos.push_back(entry.path().string() + "/x.ctr");
  ASSERT_EQ(fifos.size(), 2u);
  for (const std::string& fifo : fifos) ASSERT_TRUE(dovel::testfifo::make(fifo)) << fifo;
  Result after;
  EXPECT_TRUE(dovel::testfifo::returnsPromptly([&] { after = capi({"list-store"}); }, fifos));
  EXPECT_EQ(after.output, store.output);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(dovel::testfifo::returnsPromptly([&] { after = capi({"list-containers"}); }, fifos));
  EXPECT_EQ(after.output, containers.output);
  EXPECT_EQ(after.status, 0) << after.err;

  const std::string providers = home + "/providers";
  fs::remove(providers);
  ASSERT_TRUE(dovel::testfifo::make(providers));
  EXPECT_TRUE(dovel::testfifo::returnsPromptly([&] { after = capi({"providers"}); }, {providers}));
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.err.find("cannot read " + providers + ": it is not a regular file"),
            std::string::npos)
      << after.err;

  initToken();
  if (HasFatalFailure()) return;
  const std::string tokens = f("tokens") + "/qvpkcs11";
  struct Case {
    const char* file;
    int status;
    std::string said;
  } cases[] = {
      {"token-0", 1, "dovel: refusing the file " + tokens + "/token-0: it is not a regular file"},
      {"lock", 1, "dovel: cannot take the lock " + tokens + "/lock: it is not a regular file"},
      {"slots", 0, "dovel: refusing the file " + tokens + "/slots: it is not a regular file"},
      {"armed", 0, "dovel: refusing the file " + tokens + "/armed: it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string fifo = tokens + "/" + c.file;
    const bool was = fs::exists(fifo);
    if (was) fs::rename(fifo, fifo + ".saved");
    ASSERT_TRUE(dovel::testfifo::make(fifo));
    EXPECT_TRUE(dovel::testfifo::returnsPromptly([&] { after = token({"list"}); }, {fifo}));
    EXPECT_EQ(after.status, c.status) << after.output;
    EXPECT_NE(after.err.find(c.said), std::string::npos) << after.err;
    fs::remove(fifo);
    if (was) fs::rename(fifo + ".saved", fifo);
  }
}

// An output that is the same file as an input, by its name, through a symbolic or a hard link,
// is refused before anything is done, and the input keeps every byte.
TEST_F(ToolsTest, AnOutputThatIsAnInputIsRefusedAndTheInputStays) {
  makeFiles();
  if (HasFatalFailure()) return;
  tokenAndContainerThatSign();
  if (HasFatalFailure()) return;
  const std::string contract = "The contract: 1000 roubles.\n";
  writeFile(f("contract.txt"), contract);
  fs::create_symlink("contract.txt", f("contract.link"));
  fs::create_hard_link(f("contract.txt"), f("contract.hard"));
  fs::create_directory(f("sig"));
  writeFile(f("sig/signature.der"), contract);

  const std::string tokenTool = dovel::testpaths::inBuild(DOVEL_TOKEN_TOOL);
  const std::string capiTool = dovel::testpaths::inBuild(DOVEL_CAPI_TOOL);
  const std::vector<std::string> tokenSign = {tokenTool, "sign",       "--id",
                                              "1",       "--pin-file", f("user.pin")};
  const std::vector<std::string> capiSign = {capiTool,      "sign", "--provider", kProvider,
                                             "--container", "c",    "--pin-file", f("user.pin")};
  auto with = [](std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const std::vector<std::vector<std::string>> lines = {
      with(tokenSign, {"--in", f("contract.txt"), "--out", f("contract.txt"), "--detached"}),
      with(tokenSign, {"--in", f("contract.txt"), "--out", f("contract.link"), "--detached"}),
      with(tokenSign, {"--in", f("contract.link"), "--out", f("contract.hard")}),
      with(tokenSign, {"--in", f("contract.txt"), "--out", f("user.pin")}),
      {tokenTool, "request", "--id", "1", "--subject", "CN=X", "--pin-file", f("contract.txt"),
       "--out", f("contract.hard")},
      with(capiSign, {"--in", f("contract.txt"), "--out", f("contract.txt"), "--detached"}),
      with(capiSign, {"--in", f("contract.link"), "--out", f("./contract.txt")}),
      {capiTool, "request", "--provider", kProvider, "--container", "c", "--pin-file",
       f("user.pin"), "--subject", "CN=X", "--out", f("user.pin")},
      {dovel::testpaths::inBuild(DOVEL_GOSTMODULE_DEMO), f("sig/signature.der"), f("sig")},
  };
  for (const auto& line : lines) {
    Result r = run(line);
    EXPECT_EQ(r.status, 2) << show(line) << "\n" << r.err;
    EXPECT_NE(r.err.find("is the same file as the input"), std::string::npos) << show(line) << "\n"
                                                                              << r.err;
    EXPECT_EQ(r.output, "") << show(line);
  }
  EXPECT_EQ(readFile(f("contract.txt")), contract);
  EXPECT_TRUE(fs::is_symlink(f("contract.link")));
  EXPECT_EQ(fs::hard_link_count(f("contract.txt")), 2u);
  EXPECT_EQ(readFile(f("user.pin")), "1234\n");
  EXPECT_EQ(readFile(f("sig/signature.der")), contract);

  // Another output is taken, and written through a link to the file the link names.
  fs::create_symlink("contract.p7s", f("signature.link"));
  Result taken = run(
      with(tokenSign, {"--in", f("contract.link"), "--out", f("signature.link"), "--detached"}));
  ASSERT_EQ(taken.status, 0) << taken.err;
  EXPECT_TRUE(fs::is_symlink(f("signature.link")));
  openssl({"cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in",
           f("contract.p7s"), "-content", f("contract.txt"), "-CAfile", f("ca.pem"), "-out",
           f("verified")});
}

// An output is written whole or not at all: a write that fails half-way (the file size limit
// here) leaves the earlier file as it was and no temporary file beside it.
TEST_F(ToolsTest, AFailedWriteLeavesTheEarlierOutputWhole) {
  makeFiles();
  if (HasFatalFailure()) return;
  tokenAndContainerThatSign();
  if (HasFatalFailure()) return;
  writeFile(f("big.txt"), std::string(200 * 1024, 'x'));
  fs::create_directory(f("out"));
  const std::string earlier = "the signature of last week\n";
  const std::vector<std::vector<std::string>> lines = {
      {dovel::testpaths::inBuild(DOVEL_TOKEN_TOOL), "sign", "--id", "1", "--pin-file",
       f("user.pin"), "--in", f("big.txt"), "--out", f("out/big.p7s")},
      {dovel::testpaths::inBuild(DOVEL_CAPI_TOOL), "sign", "--provider", kProvider, "--container",
       "c", "--pin-file", f("user.pin"), "--in", f("big.txt"), "--out", f("out/big.p7s")},
  };
  for (const auto& line : lines) {
    writeFile(f("out/big.p7s"), earlier);
    // 100 KiB at most per file written, and the signal of going past it ignored: the write fails
    // with EFBIG, as on a full disk.
    std::vector<std::string> argv = {"bash", "-c", "ulimit -f 100; trap '' XFSZ; exec \"$@\"",
                                     "bash"};
    argv.insert(argv.end(), line.begin(), line.end());
    Result r = run(argv);
    EXPECT_EQ(r.status, 1) << show(line) << "\n" << r.err;
    EXPECT_NE(r.err.find("cannot write " + f("out/big.p7s") + ": File too large"),
              std::string::npos)
        << show(line) << "\n"
        << r.err;
    EXPECT_EQ(readFile(f("out/big.p7s")), earlier) << show(line);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(f("out")))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"big.p7s"}) << show(line);
  }
}

// An output that exists and that the user may not write is refused with the system's reason and
// kept as it was, by both tools; once the user may write it, it is replaced. Root may write any
// file, so as root the tools run as "nobody", to whom the test's folder is handed.
TEST_F(ToolsTest, AnOutputTheUserMayNotWriteIsRefusedAndKept) {
  makeFiles();
  if (HasFatalFailure()) return;
  tokenAndContainerThatSign();
  if (HasFatalFailure()) return;
  writeFile(f("doc"), "to be signed\n");
  const std::string earlier = "an earlier signature\n", output = f("signature.p7s");
  writeFile(output, earlier);
  std::vector<std::string> asUser;
  if (geteuid() == 0) {
    if (run({"setpriv", "--version"}).status != 0)
      GTEST_SKIP()
          << "running as root without setpriv: no user to run the tools as whom file modes bind";
    const uid_t nobody = 65534;
    ASSERT_EQ(lchown(dir_.c_str(), nobody, nobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      ASSERT_EQ(lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
    asUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  const std::vector<std::vector<std::string>> lines = {
      {dovel::testpaths::inBuild(DOVEL_TOKEN_TOOL), "sign", "--id", "1", "--pin-file",
       f("user.pin"), "--in", f("doc"), "--out", output},
      {dovel::testpaths::inBuild(DOVEL_CAPI_TOOL), "sign", "--provider", kProvider, "--container",
       "c", "--pin-file", f("user.pin"), "--in", f("doc"), "--out", output},
  };
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  for (std::vector<std::string> line : lines) {
    line.insert(line.begin(), asUser.begin(), asUser.end());
    writeFile(output, earlier);
    fs::permissions(output, readOnly);
    Result refused = run(line);
    EXPECT_EQ(refused.status, 1) << show(line) << "\n" << refused.err;
    EXPECT_NE(refused.err.find("cannot write " + output + ": Permission denied"), std::string::npos)
        << show(line) << "\n"
        << refused.err;
    EXPECT_TRUE(readFile(output) == earlier) << "replaced by" << show(line);
    EXPECT_EQ(fs::status(output).permissions(), readOnly) << show(line);

    fs::permissions(output, fs::perms::owner_write, fs::perm_options::add);
    Result replaced = run(line);
    EXPECT_EQ(replaced.status, 0) << show(line) << "\n" << replaced.err;
    EXPECT_NE(readFile(output), earlier) << show(line);
  }
}

// A PIN file that others may read is still taken, with a warning that says how to close it; a
// file that cannot be opened is reported with the system's reason.
TEST_F(ToolsTest, PinFilesOthersCanReadAreWarnedOfAndUnopenableFilesGiveTheReason) {
  pin("so.pin", "87654321");
  pin("user.pin", "1234");
  fs::permissions(f("user.pin"), fs::perms::group_read, fs::perm_options::add);
  Result init =
      token({"init", "--label", "t", "--so-pin-file", f("so.pin"), "--pin-file", f("user.pin")});
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.err,
            "dovel-token: warning: " + f("user.pin") +
                " holds a PIN and can be read by the file's group (mode 0640); chmod 600 " +
                f("user.pin") + "\n");
  ASSERT_EQ(capi({"install-provider", kProvider}).status, 0);
  fs::permissions(f("user.pin"), fs::perms::others_read, fs::perm_options::add);
  Result made = capi({"create-container", "--provider", kProvider, "--container", "c", "--keys",
                      "signature", "--pin-file", f("user.pin")});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.err.find("dovel-capi: warning: " + f("user.pin") +
                          " holds a PIN and can be read by every user (mode "
                          "0644)"),
            std::string::npos)
      << made.err;
  Result quiet = token({"keygen", "--id", "1", "--pin-file", f("so.pin")});
  EXPECT_EQ(quiet.err.find("warning"), std::string::npos) << quiet.err;

  writeFile(f("doc"), "text\n");
  const std::vector<std::pair<Result, std::string>> refusals = {
      {token({"sign", "--id", "1", "--pin-file", f("user.pin"), "--in", f("missing"), "--out",
              f("x")}),
       "dovel-token: cannot read " + f("missing") + ": No such file or directory"},
      {token({"list", "--pin-file", f("missing.pin")}),
       "dovel-token: cannot read the user PIN: cannot read " + f("missing.pin") +
           ": No such file or directory"},
      {token({"import-cert", "--id", "1", "--file", f("missing"), "--pin-file", f("user.pin")}),
       "dovel-token: cannot read " + f("missing") + ": No such file or directory"},
      {capi({"export-cert", "--provider", kProvider, "--container", "c", "--out",
             f("no/folder/c.der")}),
       "dovel-capi: cannot write " + f("no/folder/c.der") + ": No such file or directory"},
      {capi({"export-cert", "--provider", kProvider, "--container", "c", "--out", dir_}),
       "dovel-capi: cannot write " + dir_ + ": Is a directory"},
      {capi({"sign", "--provider", kProvider, "--container", "c", "--pin-file", dir_, "--in",
             f("doc"), "--out", f("x")}),
       "dovel-capi: cannot read the PIN: cannot read " + dir_ + ": Is a directory"},
  };
  for (const auto& [r, message] : refusals) {
    EXPECT_EQ(r.status, 1) << message << "\n" << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// Every failure is told in words with the code's name or the system's reason, whichever step of
// the tool meets it: the whole of stderr is compared.
TEST_F(ToolsTest, FailuresNameTheCodeOrGiveTheSystemsReason) {
  makeFiles();
  if (HasFatalFailure()) return;
  tokenAndContainerThatSign();
  if (HasFatalFailure()) return;
  pin("wrong.pin", "0000");
  writeFile(f("doc"), "text\n");
  fs::create_directory(f("folder"));
  fs::create_directories(f("home/providers"));  // a provider list that cannot be read
  fs::create_directory(f("real"));
  fs::create_directory_symlink(f("real"), f("linked"));  // a home that is a symbolic link
  auto inHome = [&](const std::string& home, const std::vector<std::string>& args) {
    std::map<std::string, std::string> saved = env_;
    env_["DOVEL_CAPI_HOME"] = f(home);
    Result r = capi(args);
    env_ = saved;
    return r;
  };
  auto inOtherHome = [&](const std::vector<std::string>& args) { return inHome("home", args); };
  // A provider whose containers' folder is a symbolic link.
  ASSERT_EQ(inHome("home2", {"install-provider", kProvider}).status, 0);
  fs::create_directory_symlink(f("real"), f("home2/containers"));
  const std::string refusedLink =
      "dovel: refusing the folder " + f("linked") + ": it is a symbolic link\n";
  const std::string folder = f("folder");
  const std::vector<std::pair<Result, std::string>> failures = {
      {token({"keygen", "--id", "2", "--pin-file", f("wrong.pin")}),
       "dovel-token: cannot log in: wrong PIN, 9 tries left (CKR_PIN_INCORRECT)"},
      {token({"sign", "--id", "1", "--pin-file", f("user.pin"), "--in", folder, "--out", f("x")}),
       "dovel-token: cannot read " + folder + ": Is a directory"},
      {token({"import-cert", "--id", "1", "--file", folder, "--pin-file", f("user.pin")}),
       "dovel-token: cannot read " + folder + ": Is a directory"},
      {token({"pubkey", "--id", "1", "--out", f("no/key.pem")}),
       "dovel-token: cannot write " + f("no/key.pem") + ": No such file or directory"},
      {capi({"sign", "--provider", kProvider, "--container", "c", "--pin-file", f("wrong.pin"),
             "--in", f("doc"), "--out", f("x")}),
       "dovel-capi: cannot use the PIN: wrong PIN (SCARD_W_WRONG_CHV)"},
      {capi({"sign", "--provider", kProvider, "--container", "c", "--pin-file", f("user.pin"),
             "--in", folder, "--out", f("x")}),
       "dovel-capi: cannot read " + folder + ": Is a directory"},
      {capi({"import-cert", "--provider", kProvider, "--container", "c", "--file", folder}),
       "dovel-capi: cannot read " + folder + ": Is a directory"},
      {capi({"create-container", "--provider", kProvider, "--container", "d", "--subject",
             "Ivan Petrov"}),
       "dovel-capi: the subject is not a valid X.500 name (CRYPT_E_INVALID_X500_STRING)"},
      {inOtherHome({"install-provider", kProvider}),
       "dovel-capi: cannot read " + f("home") + "/providers: Is a directory"},
      {inOtherHome({"providers"}),
       "dovel-capi: cannot read " + f("home") + "/providers: Is a directory"},
      {inOtherHome({"list-containers"}),
       "dovel-capi: cannot read " + f("home") + "/providers: Is a directory"},
      {inHome("linked", {"providers"}),
       refusedLink + "dovel-capi: the folder " + f("linked") + " is refused"},
      {inHome("linked", {"list-containers"}),
       refusedLink + "dovel-capi: the folder " + f("linked") + " is refused"},
      {inHome("home2", {"list-containers"}),
       "dovel: refusing the folder " + f("home2/containers") + ": it is a symbolic link\n" +
           "dovel-capi: cannot list the containers of \"" + kProvider + "\": access denied " +
           "(ERROR_ACCESS_DENIED)"},
  };
  for (const auto& [r, message] : failures) {
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.err, message + "\n");
  }
}

// Without root or sudo, install-deps says what is missing and how to install it.
TEST_F(ToolsTest, InstallDepsExplainsWhenItCannotInstall) {
  fs::create_directory(f("bin"));
  writeFile(f("bin/id"), "#!/bin/sh\necho 1000\n");
  writeFile(f("bin/dpkg-query"), "#!/bin/sh\nexit 1\n");
  fs::permissions(f("bin/id"), fs::perms::owner_all);
  fs::permissions(f("bin/dpkg-query"), fs::perms::owner_all);
  for (const char* tool : {"bash", "grep"})
    fs::create_symlink(fs::path("/bin") / tool, f(std::string("bin/") + tool));
  env_["PATH"] = f("bin");
  Result r = run({"/bin/bash", dovel::testpaths::sourceDir() + "/scripts/install-deps.sh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("this user is not root and sudo is not installed"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("apt-get install --no-install-recommends g++"), std::string::npos) << r.err;
}

// The whole demonstration, kept: every section in scripts/demo.d has its summary line with the
// peer that verified it, and the folder it names is there.
TEST_F(ToolsTest, DemoEndsWithASummaryOfEverySection) {
  Result r = run({"bash", dovel::testpaths::sourceDir() + "/scripts/demo.sh",
                  dovel::testpaths::buildDir(), "--keep"});
  ASSERT_EQ(r.status, 0) << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0)
                         << r.err;
  size_t summary = r.output.find("\n=== summary\n");
  ASSERT_NE(summary, std::string::npos);
  std::string tail = r.output.substr(summary);
  for (const auto& entry :
       fs::directory_iterator(dovel::testpaths::sourceDir() + "/scripts/demo.d")) {
    if (entry.path().extension() != ".sh") continue;
    std::string section = entry.path().stem().string();
    size_t at = tail.find("\n" + section + " ");
    ASSERT_NE(at, std::string::npos) << section << " has no summary line\n" << tail;
    EXPECT_NE(tail.find("verified by: ", at), std::string::npos) << section;
  }
  EXPECT_NE(tail.find("demo finished: every section passed"), std::string::npos) << tail;
  EXPECT_NE(r.output.find("refused as expected: a wrong PIN"), std::string::npos);
  size_t kept = tail.find("demo folder kept: ");
  ASSERT_NE(kept, std::string::npos) << tail;
  std::string folder = tail.substr(kept + 18);
  folder = folder.substr(0, folder.find('\n'));
  EXPECT_EQ(folder.rfind(dir_, 0), 0u) << folder;
  EXPECT_TRUE(fs::is_directory(folder + "/softtoken")) << folder;

  // The page shows the token certificate's Cyrillic name as it was given, encoded once.
  EXPECT_NE(r.output.find("key on the token: 1::Иван Петров::Demo Token CA"), std::string::npos)
      << r.output.substr(r.output.find("=== 70-plugin"));
  // Every result the token section prints is told in words, and a success says nothing on stderr.
  size_t token = r.output.find("=== 40-token\n"), next = r.output.find("\n=== ", token + 1);
  ASSERT_NE(token, std::string::npos);
  std::string section = r.output.substr(token, next - token);
  EXPECT_EQ(section.find("\n1\n"), std::string::npos) << section;
  EXPECT_EQ(r.err.find("error code 0"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Verification successful"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

// Without --keep the folder goes, and the demonstration says so after the lines that named its
// files.
TEST_F(ToolsTest, DemoSaysItRemovedItsFolder) {
  Result r = run(
      {"bash", dovel::testpaths::sourceDir() + "/scripts/demo.sh", dovel::testpaths::buildDir()});
  ASSERT_EQ(r.status, 0) << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0)
                         << r.err;
  const std::string marker = "demo folder removed: ";
  size_t removed = r.output.rfind(marker);
  ASSERT_NE(removed, std::string::npos)
      << r.output.substr(r.output.size() > 500 ? r.output.size() - 500 : 0);
  std::string line = r.output.substr(removed + marker.size());
  line = line.substr(0, line.find('\n'));
  std::string folder = line.substr(0, line.find(' '));
  EXPECT_EQ(folder.rfind(dir_, 0), 0u) << folder;
  EXPECT_NE(r.output.find(folder + "/"), std::string::npos)
      << "earlier lines name files in " << folder;
  EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_NE(line.find("--keep keeps them"), std::string::npos) << line;
}

}  // namespace
