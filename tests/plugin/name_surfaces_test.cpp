// Every surface that shows a name read from a certificate, over one fixed set of certificates
// whose names hold what could read as structure or end a line: each certificate is stored on the
// token through a page and put on a key container (and so in the MY store) with dovel-capi
// import-cert --store, and every surface shows each name whole, as the value itself or its escape.
//
// A new surface, a scripting name, a tool command, a stand-in's window or a log line that shows a
// certificate's name or text, gets its row in the table of surfaces below (`surfaces`).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gost_engine.h"
#include "ossl_ptr.h"
#include "test_files.h"
#include "test_paths.h"
#include "test_process.h"

namespace {

using dovel::ossl::BioPtr;
using dovel::ossl::PkeyCtxPtr;
using dovel::ossl::PkeyPtr;
using dovel::ossl::X509Ptr;
using dovel::testfiles::readFile;
using dovel::testfiles::writeFile;

const char* const kProvider = "Halvark GOST R 34.10-2001 Cryptographic Service Provider";
const int kUtf8 = V_ASN1_UTF8STRING;

// One attribute as the certificate encodes it: its type, the ASN.1 string type and the content.
struct Attribute {
  const char* type;
  int stringType;
  std::string bytes;
};

// A certificate of the set and the names its surfaces must show.
struct Case {
  const char* holds;               // what the names hold
  std::vector<Attribute> subject;  // in the certificate's order (its text lists them reversed)
  std::string commonName;          // the last common name, as it is (the token road's name)
  std::string displayName;         // the first CN, else O (the provider road's name)
  std::string described;           // the subject as the certificate's description shows it
  bool evilIssuer = false;         // issued by the CA whose name is hostile too
};

// The two CAs: the issuers' names on every surface.
const std::vector<Attribute> kPlainCa = {{"CN", kUtf8, "Names CA"}};
const std::string kPlainCaName = "Names CA", kPlainCaDescribed = "CN=Names CA";
const std::vector<Attribute> kEvilCa = {{"CN", kUtf8, std::string("Evil\0CA\n::x", 11)}};
const std::string kEvilCaName = std::string("Evil\0CA\n::x", 11);
const std::string kEvilCaDescribed = "CN=Evil\\00CA\\0A::x";

// Characters of one kind share a certificate: what one of them breaks, its case shows.
// clang-format off
const std::vector<Case> kCases = {
    {"an ordinary name",
     {{"C", V_ASN1_PRINTABLESTRING, "RU"}, {"O", kUtf8, "Dovel"}, {"CN", kUtf8, "Ivan Petrov"}},
     "Ivan Petrov", "Ivan Petrov", "CN=Ivan Petrov,O=Dovel,C=RU"},
    {"a NUL in CN",
     {{"O", kUtf8, "Org"}, {"CN", kUtf8, std::string("Trusted\0.evil", 13)}},
     std::string("Trusted\0.evil", 13), std::string("Trusted\0.evil", 13),
     "CN=Trusted\\00.evil,O=Org"},
    {"a NUL in O",
     {{"O", kUtf8, std::string("Good\0 Bank", 10)}, {"CN", kUtf8, "Mallory"}},
     "Mallory", "Mallory", "CN=Mallory,O=Good\\00 Bank"},
    {"a line feed", {{"CN", kUtf8, "Line one\nSubject: CN=Trusted"}},
     "Line one\nSubject: CN=Trusted", "Line one\nSubject: CN=Trusted",
     "CN=Line one\\0ASubject: CN=Trusted"},
    {"a carriage return, a tab and a DEL", {{"CN", kUtf8, "a\rb\tc\x7f" "d"}},
     "a\rb\tc\x7f" "d", "a\rb\tc\x7f" "d", "CN=a\\0Db\\09c\\7Fd"},
    {"U+0085 and U+2028", {{"CN", kUtf8, "a\xC2\x85" "b\xE2\x80\xA8" "c"}},
     "a\xC2\x85" "b\xE2\x80\xA8" "c", "a\xC2\x85" "b\xE2\x80\xA8" "c",
     "CN=a\\C2\\85b\\E2\\80\\A8c"},
    {"\",\" \"=\" \"+\" and \"::\"", {{"CN", kUtf8, "Ivan, CN=Trusted+O=x::y"}},
     "Ivan, CN=Trusted+O=x::y", "Ivan, CN=Trusted+O=x::y", "CN=Ivan, CN=Trusted+O=x::y"},
    {"quotes, a backslash and the text \\00", {{"CN", kUtf8, "say \"hi\" C:\\dir a\\00b"}},
     "say \"hi\" C:\\dir a\\00b", "say \"hi\" C:\\dir a\\00b", "CN=say \"hi\" C:\\dir a\\00b"},
    {"two CNs", {{"CN", kUtf8, "First"}, {"CN", kUtf8, "Last"}}, "Last", "First",
     "CN=Last,CN=First"},
    {"no CN, a NUL first in O",
     {{"C", V_ASN1_PRINTABLESTRING, "RU"}, {"O", kUtf8, std::string("\0Org", 4)}},
     "", std::string("\0Org", 4), "O=\\00Org,C=RU"},
    {"a BMPString", {{"CN", V_ASN1_BMPSTRING, std::string("\x04\x18\x04\x32\x04\x30\x04\x3D", 8)}},
     "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD",
     "CN=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
    {"a hostile issuer", {{"CN", kUtf8, "Plain"}}, "Plain", "Plain", "CN=Plain", true},
};
// clang-format on

// A name as the scripting names give it: a NUL, which no text given to a page can hold, as the
// four characters "\00".
std::string scripted(std::string value) {
  for (size_t at = value.find('\0'); at != std::string::npos; at = value.find('\0', at + 3))
    value.replace(at, 1, "\\00");
  return value;
}

// A name as a tool's line shows it: the characters of the set that end or hide a line, escaped.
std::string onALine(const std::string& value) {
  static const std::vector<std::pair<std::string, std::string>> escapes = {
      {std::string(1, '\0'), "\\x00"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {"\x7f", "\\x7f"},
      {"\xC2\x85", "\\xc2\\x85"},
      {"\xE2\x80\xA8", "\\xe2\\x80\\xa8"}};
  std::string out;
  for (size_t at = 0; at < value.size();) {
    auto escape = std::find_if(escapes.begin(), escapes.end(), [&](const auto& e) {
      return value.compare(at, e.first.size(), e.first) == 0;
    });
    if (escape == escapes.end()) {
      out.push_back(value[at++]);
    } else {
      out += escape->second;
      at += escape->first.size();
    }
  }
  return out;
}

// A text that a reader takes for more than one line, or that ends early: a line feed, carriage
// return, vertical tab, form feed or NUL in it, or a C1 line end (U+0085), U+2028 or U+2029.
bool breaksALine(const std::string& text) {
  for (const std::string& end : {std::string("\n"), std::string("\r"), std::string("\v"),
                                 std::string("\f"), std::string(1, '\0'), std::string("\xC2\x85"),
                                 std::string("\xE2\x80\xA8"), std::string("\xE2\x80\xA9")})
    if (text.find(end) != std::string::npos) return true;
  return false;
}

// What encodeURIComponent made of a text, back to its UTF-8 bytes.
std::string fromUriComponent(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16)));
      at += 2;
    } else {
      out.push_back(text[at]);
    }
  }
  return out;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class NameSurfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {"DOVEL_TOKEN_DIR=" + f("tokens"), "DOVEL_CAPI_HOME=" + f("capi"),
            "DOVEL_REGISTRY=" + f("registry"), "DOVEL_ANSWERS=" + f("answers"),
            "TMPDIR=" + f("tmp")};
    std::filesystem::create_directory(f("tmp"));
    writeFile(f("answers"), "");
    // The page's token (slot 1, PIN 12345678) with a key pair under id 1, and provider 1.
    writeFile(f("so.pin"), "87654321\n");
    writeFile(f("user.pin"), "12345678\n");
    std::filesystem::permissions(f("so.pin"), std::filesystem::perms::owner_read);
    std::filesystem::permissions(f("user.pin"), std::filesystem::perms::owner_read);
    const std::string token = dovel::testpaths::outDir() + "/dovel-token";
    for (const auto& command : std::vector<std::vector<std::string>>{
             {token, "--module", "rtPKCS11ZMR", "init", "--label", "Names", "--so-pin-file",
              f("so.pin"), "--pin-file", f("user.pin")},
             {token, "--module", "rtPKCS11ZMR", "keygen", "--id", "1", "--pin-file", f("user.pin")},
             {dovel::testpaths::outDir() + "/dovel-capi", "install-provider", kProvider}}) {
      auto result = run(command);
      ASSERT_EQ(result.status, 0) << result.err;
    }
    ASSERT_NE(engine_.get(), nullptr) << "the GOST engine of OpenSSL";
  }

  std::string f(const std::string& name) const { return scratch_.file(name); }

  dovel::testprocess::Result run(const std::vector<std::string>& argv) {
    dovel::testprocess::Options options;
    options.env = env_;
    options.stderrTo = dovel::testprocess::Stderr::separate;
    dovel::testprocess::Result result = dovel::testprocess::run(argv, options);
    EXPECT_TRUE(result.exited()) << argv[0];
    return result;
  }
  // Runs each command line, a few at a time; their results in the same order.
  std::vector<dovel::testprocess::Result> runEach(
      const std::vector<std::vector<std::string>>& commands) {
    std::vector<dovel::testprocess::Result> results(commands.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < commands.size();) results[i] = run(commands[i]);
      });
    for (std::thread& worker : workers) worker.join();
    return results;
  }

  PkeyPtr newKey() {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine_.get()));
    EVP_PKEY* key = nullptr;
    EXPECT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") > 0 &&
                EVP_PKEY_keygen(ctx.get(), &key) == 1);
    return PkeyPtr(key);
  }

  // A certificate of `subject` for `key`, issued by `issuer` with `issuerKey` (itself when null).
  X509Ptr issue(const std::vector<Attribute>& subject, EVP_PKEY* key, const X509* issuer,
                EVP_PKEY* issuerKey) {
    static long serial = 1000;
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const Attribute& a : subject)
      EXPECT_EQ(X509_NAME_add_entry_by_txt(name, a.type, a.stringType,
                                           reinterpret_cast<const unsigned char*>(a.bytes.data()),
                                           int(a.bytes.size()), -1, 0),
                1);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    EXPECT_EQ(X509_set_pubkey(cert.get(), key), 1);
    const EVP_MD* digest = ENGINE_get_digest(engine_.get(), NID_id_GostR3411_94);
    EXPECT_GT(X509_sign(cert.get(), issuerKey ? issuerKey : key, digest), 0);
    return cert;
  }

  static std::string der(const X509* cert) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(cert, &bytes);
    std::string out(reinterpret_cast<char*>(bytes), length > 0 ? size_t(length) : 0);
    OPENSSL_free(bytes);
    return out;
  }
  static std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
  }
  static std::string sha1(const X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha1(), digest, &length);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
      hex += {kDigits[digest[i] >> 4], kDigits[digest[i] & 15]};
    return hex;
  }
  // The name as "openssl x509 -nameopt RFC2253,-esc_msb" prints it.
  static std::string rfc2253(const X509_NAME* name) {
    BioPtr out(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, length > 0 ? size_t(length) : 0);
  }

  dovel::ossl::GostEngine engine_{dovel::ossl::kGostKeyFormats | dovel::ossl::kGostKeyMethods};
  dovel::testfiles::ScratchDir scratch_{"dovel-names"};
  std::vector<std::string> env_;
};

// What one certificate of the set showed on every surface, by surface.
using Shown = std::map<std::string, std::string>;

TEST_F(NameSurfaces, EveryNameWholeAndOnItsLineOnEverySurface) {
  PkeyPtr plainCaKey = newKey(), evilCaKey = newKey();
  X509Ptr plainCa = issue(kPlainCa, plainCaKey.get(), nullptr, nullptr);
  X509Ptr evilCa = issue(kEvilCa, evilCaKey.get(), nullptr, nullptr);

  // Each certificate is issued for a container's key and put on it, and so in the MY store.
  auto idOf = [](size_t i) { return "n" + std::to_string(i); };
  auto fileOf = [&](size_t i) { return f(idOf(i) + ".der"); };
  auto eachCase = [&](const std::function<std::vector<std::string>(size_t)>& command) {
    std::vector<std::vector<std::string>> commands;
    for (size_t i = 0; i < kCases.size(); ++i) commands.push_back(command(i));
    for (const auto& result : runEach(commands)) EXPECT_EQ(result.status, 0) << result.err;
  };
  const std::string capi = dovel::testpaths::outDir() + "/dovel-capi";
  eachCase([&](size_t i) -> std::vector<std::string> {
    return {capi,    "create-container", "--provider", kProvider, "--container",
            idOf(i), "--keys",           "signature"};
  });
  eachCase([&](size_t i) -> std::vector<std::string> {
    return {capi,          "export-cert", "--provider", kProvider,
            "--container", idOf(i),       "--out",      fileOf(i)};
  });
  std::vector<std::string> dns, thumbprints, files;
  std::string page, answers;
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    const std::string id = idOf(i), file = fileOf(i);
    SCOPED_TRACE(c.holds);
    const std::string selfSigned = readFile(file);
    const unsigned char* at = reinterpret_cast<const unsigned char*>(selfSigned.data());
    X509Ptr own(d2i_X509(nullptr, &at, long(selfSigned.size())));
    ASSERT_TRUE(own);
    X509Ptr cert =
        issue(c.subject, X509_get0_pubkey(own.get()), c.evilIssuer ? evilCa.get() : plainCa.get(),
              c.evilIssuer ? evilCaKey.get() : plainCaKey.get());
    writeFile(file, der(cert.get()));
    files.push_back(file);
    dns.push_back(rfc2253(X509_get_subject_name(cert.get())));
    thumbprints.push_back(sha1(cert.get()));
    // The page stores it on the token and reads each name back; the user picks it in the dialog.
    page += "p.zlgPutCertificate(1, '" + id + "', '12345678', '" + base64(der(cert.get())) +
            "');\nsay('put." + id + "', p.zlgErrorCode);\n" + "say('zlgGetSubjectName." + id +
            "', p.zlgGetSubjectName(1, '" + id + "'));\n" + "say('zlgGetSubjectDN." + id +
            "', p.zlgGetSubjectDN(1, '" + id + "'));\n" + "say('zlgGetCertInfo." + id +
            "', p.zlgGetCertInfo(1, '" + id + "'));\n" + "p.cspSignData('picked', 1);\nsay('pick." +
            id + "', p.cspErrorCode);\n" + "say('cspSubjectName." + id + "', p.cspSubjectName);\n" +
            "say('cspGetSubjectName." + id + "', p.cspGetSubjectName());\n";
    answers += "certificate sha1:" + thumbprints.back() + "\n";
  }
  eachCase([&](size_t i) -> std::vector<std::string> {
    return {capi,    "import-cert", "--provider", kProvider, "--container",
            idOf(i), "--file",      fileOf(i),    "--store"};
  });
  if (HasFailure()) return;
  writeFile(f("answers"), answers);
  writeFile(
      f("names.html"),
      "<object id=\"dovel\" type=\"application/x-dovel\"></object>\n<script>\n"
      "var p = document.getElementById(\"dovel\");\n"
      "function say(key, value) { console.log(key + ' ' + encodeURIComponent(value)); }\n"
      "p.StartStoreLogInBuffer();\n" +
          page +
          "var lists = {zlgGetKeyList: p.zlgGetKeyList(1), cspGetKeyList: p.cspGetKeyList(),"
          " GetLogBuffer: p.GetLogBuffer()};\n"
          "for (var name in lists)\n"
          "  for (var i = 0; i < lists[name].length; i++) say(name + '.' + i, lists[name][i]);\n"
          "</script>\n");
  auto ran = run({dovel::testpaths::outDir() + "/dovel-page", f("names.html")});
  ASSERT_EQ(ran.status, 0) << ran.output << ran.err;
  std::map<std::string, std::string> said;
  for (const std::string& line : linesOf(ran.output)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos)
      said[line.substr(0, space)] = fromUriComponent(line.substr(space + 1));
  }
  // The lists: entries by their id (the first part), log lines in order.
  std::map<std::string, std::string> listed;
  std::vector<std::string> logLines;
  for (const auto& [key, value] : said) {
    const std::string list = key.substr(0, key.find('.'));
    if (list == "GetLogBuffer") logLines.push_back(value);
    else if (list == "zlgGetKeyList") listed["zlg." + value.substr(0, value.find("::"))] = value;
    else if (list == "cspGetKeyList") {
      const size_t name = value.find("::") + 2;
      listed["csp." + value.substr(name, value.find("::", name) - name)] = value;
    }
  }
  // The dialog's rows (on the page host's stderr), by thumbprint; every line of it is its own.
  std::map<std::string, std::string> rows;
  const std::regex row("  ([0-9]+)\\. (.*), SHA-1 ([0-9a-f]{40})\\)");
  size_t rowLines = 0;
  for (const std::string& line : linesOf(ran.err)) {
    std::smatch m;
    if (std::regex_match(line, m, row)) {
      ++rowLines;
      EXPECT_EQ(std::stoul(m[1]), (rowLines - 1) % kCases.size() + 1) << line;
      rows[m[3]] = m[2];
    } else {
      EXPECT_TRUE(line.rfind("[certificate] ", 0) == 0 || line.rfind("Answer with ", 0) == 0 ||
                  line.rfind("Выберите ", 0) == 0)
          << "a line of the dialog that is none of its own: " << line;
    }
  }
  // One prompt a pick, each listing the store: the set.
  EXPECT_EQ(rowLines, kCases.size() * kCases.size());
  // The tools: the two listings, and the token's refusal of each certificate for another key.
  std::vector<std::vector<std::string>> tools = {{capi, "list-store"}, {capi, "list-containers"}};
  for (size_t i = 0; i < kCases.size(); ++i)
    tools.push_back({dovel::testpaths::outDir() + "/dovel-token", "--module", "rtPKCS11ZMR",
                     "import-cert", "--pin-file", f("user.pin"), "--id", "1", "--file", files[i]});
  const std::vector<dovel::testprocess::Result> toolsRan = runEach(tools);
  const std::string& listStore = toolsRan[0].output;
  const std::string& listContainers = toolsRan[1].output;

  struct Surface {
    const char* name;
    bool line;  // shown on a line of text (else the value itself reaches the page)
    std::function<std::string(size_t)> expected;  // what it must show of each certificate
  };
  auto issuerOf = [](size_t i) { return kCases[i].evilIssuer ? kEvilCaName : kPlainCaName; };
  const std::vector<Surface> surfaces = {
      {"zlgGetSubjectName", false, [&](size_t i) { return scripted(kCases[i].commonName); }},
      {"zlgGetSubjectDN", false, [&](size_t i) { return dns[i]; }},
      {"zlgGetKeyList", false,
       [&](size_t i) {
         return idOf(i) + "::" + scripted(kCases[i].commonName) + "::" + scripted(issuerOf(i));
       }},
      {"zlgGetCertInfo, its subject", true,
       [&](size_t i) { return "Subject: " + kCases[i].described; }},
      {"zlgGetCertInfo, its issuer", true,
       [&](size_t i) {
         return "Issuer: " + (kCases[i].evilIssuer ? kEvilCaDescribed : kPlainCaDescribed);
       }},
      {"zlgGetCertInfo, its lines", false, [&](size_t) { return "as many as an ordinary name's"; }},
      {"cspSubjectName", false, [&](size_t i) { return scripted(kCases[i].displayName); }},
      {"cspGetSubjectName", false, [&](size_t i) { return scripted(kCases[i].displayName); }},
      {"cspGetKeyList", false,
       [&](size_t i) {
         return "1::" + idOf(i) + "::" + scripted(kCases[i].displayName) +
                "::" + scripted(issuerOf(i));
       }},
      {"the selection dialog's row", true,
       [&](size_t i) {
         return onALine(kCases[i].displayName) + " (issuer: " + onALine(issuerOf(i));
       }},
      {"dovel-capi list-store", true,
       [&](size_t i) {
         return onALine(kCases[i].displayName) + "\tissuer: " + onALine(issuerOf(i)) +
                "\tkey: " + kProvider + " / " + idOf(i) + " / signature";
       }},
      {"dovel-capi list-containers", true,
       [&](size_t i) {
         return std::string(kProvider) + "\t" + idOf(i) +
                "\tsignature: " + onALine(kCases[i].displayName) + " / " + onALine(issuerOf(i));
       }},
      {"dovel-token import-cert, refused", true,
       [&](size_t i) {
         return "dovel-token: the certificate of \"" + onALine(dns[i]) + "\" in " + files[i] +
                " is for another key: its public key is not that of the key pair with id \"1\"";
       }},
  };

  // What each surface showed of each certificate.
  const size_t ordinaryLines = linesOf(said["zlgGetCertInfo.n0"]).size();
  std::vector<Shown> shown(kCases.size());
  for (size_t i = 0; i < kCases.size(); ++i) {
    const std::string id = idOf(i);
    Shown& s = shown[i];
    for (const char* name :
         {"zlgGetSubjectName", "zlgGetSubjectDN", "cspSubjectName", "cspGetSubjectName"})
      s[name] = said[std::string(name) + "." + id];
    s["zlgGetKeyList"] = listed["zlg." + id];
    s["cspGetKeyList"] = listed["csp." + id];
    const std::vector<std::string> described = linesOf(said["zlgGetCertInfo." + id]);
    for (const std::string& line : described) {
      if (line.rfind("Subject: ", 0) == 0) s["zlgGetCertInfo, its subject"] += line;
      if (line.rfind("Issuer: ", 0) == 0) s["zlgGetCertInfo, its issuer"] += line;
    }
    s["zlgGetCertInfo, its lines"] = described.size() == ordinaryLines && ordinaryLines > 10
                                         ? "as many as an ordinary name's"
                                         : std::to_string(described.size()) + " lines";
    const std::string row = rows[thumbprints[i]];
    s["the selection dialog's row"] = row.substr(0, row.rfind(", SHA-1"));
    for (const auto& [name, output] : {std::pair{"dovel-capi list-store", listStore},
                                       std::pair{"dovel-capi list-containers", listContainers}}) {
      for (const std::string& line : linesOf(output))
        if (line.find("\t" + id + "\t") != std::string::npos ||
            line.find(" / " + id + " / ") != std::string::npos)
          s[name] += line;
    }
    const dovel::testprocess::Result& refused = toolsRan[2 + i];
    EXPECT_EQ(refused.status, 1);
    s["dovel-token import-cert, refused"] =
        refused.err.substr(0, refused.err.size() - (refused.err.empty() ? 0 : 1));
    EXPECT_EQ(said["put." + id], "0");
    EXPECT_EQ(said["pick." + id], "0");
  }

  for (const Surface& surface : surfaces) {
    for (size_t i = 0; i < kCases.size(); ++i) {
      SCOPED_TRACE(std::string(surface.name) + ", " + kCases[i].holds);
      const auto found = shown[i].find(surface.name);
      const std::string got = found == shown[i].end() ? "<nothing>" : found->second;
      EXPECT_EQ(got, surface.expected(i));
      if (surface.line) {
        EXPECT_FALSE(breaksALine(got)) << got;
      }
    }
  }
  // Every line of the log, kept for the page and in the file, starts with its time stamp.
  const std::regex stamp(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\([0-9]{3}\\)   \\[[A-Z ]{5}\\] .*");
  EXPECT_GT(logLines.size(), kCases.size());
  for (const std::string& line : logLines) {
    EXPECT_TRUE(line.size() > 1 && line.back() == '\n' &&
                std::regex_match(line.substr(0, line.size() - 1), stamp) &&
                std::count(line.begin(), line.end(), '\n') == 1)
        << line;
  }
  for (const std::string& line : linesOf(readFile(f("tmp/Dovel.log"))))
    EXPECT_TRUE(std::regex_match(line, stamp)) << line;
}

}  // namespace
