// A TokenCSP fixture for the tests that make many containers: specs written in one call, and
// whether a container is there.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "csp_fixture.h"

namespace csptest {

class CspContainerTest : public CspTest {
 protected:
  // A container spec with the fields in order; the key provider record as the fixture has it.
  static ContainerSpec spec(int provider, const std::u16string& name, const std::string& pin,
                            std::vector<DWORD> keySpecs, const std::u16string& subject = u"",
                            bool certificate = true, bool inStore = false) {
    ContainerSpec made;
    made.provider = provider;
    made.name = name;
    made.pin = pin;
    made.keySpecs = std::move(keySpecs);
    made.subject = subject;
    made.certificate = certificate;
    made.inStore = inStore;
    return made;
  }

  static bool containerExists(int provider, const std::u16string& name) {
    capitest::Prov prov;
    return CryptAcquireContextW(&prov.h, name.c_str(), cspProviderName(provider), PROV_GOST_2001_DH,
                                0);
  }
};

}  // namespace csptest
