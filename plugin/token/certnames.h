// The names of a certificate as the token back end reports them, read with OpenSSL from the
// certificate's own subject and issuer. Not from a printed description of the certificate: there
// a value holding ",", "=", a line break or a NUL reads as structure, and names could be made up
// or cut by what a certificate holds.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// A name as RFC 2253 text, as "openssl x509 -nameopt RFC2253" prints it but with letters outside
// ASCII as they are: the last RDN first, RDNs joined by ",", the values of one RDN by "+",
// attributes by their short names (unknown ones by their dotted numbers). In a value, "," "+" '"'
// "\" "<" ">" ";" (and a leading "#" or blank, a trailing blank) keep their backslash and control
// characters are written as "\" and two hexadecimal digits ("\0A"), so that the text splits back
// into the values it was made of. A value that is no valid string, or of an unknown attribute and
// no PrintableString, is "#" and the hexadecimal digits of its DER.
std::u16string distinguishedName(const X509_NAME* name);

// The name's common name, the whole value: nothing in it is read as structure. A NUL, which no
// text on the way to a page can hold, is written "\00"; a value that is no valid string is
// written as distinguishedName writes it. The last common name of the name (the one its text
// form lists first); empty when it has none.
std::u16string commonName(const X509_NAME* name);

struct CertificateNames {
  std::u16string subject;            // distinguishedName of the subject
  std::u16string subjectCommonName;  // commonName of the subject
  std::u16string issuerCommonName;   // commonName of the issuer
};

// The names of a DER certificate; nothing when the bytes do not begin with one.
std::optional<CertificateNames> readCertificateNames(const uint8_t* der, size_t length);
