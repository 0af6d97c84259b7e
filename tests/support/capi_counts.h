// The check that ends a test of code over the CryptoAPI stand-in: no handle left open that the
// test opened, and no misuse counted since it began (a handle used or released again after its
// release, a key, hash or message used after its context went, a context used after a forced
// close of its store).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "capi_control.h"

namespace dovel::testcapi {

// The live handles by kind, for a failure message.
inline std::string liveHandlesText(const dovel::capi::control::LiveHandles& live) {
  return "providers " + std::to_string(live.providers) + ", keys " + std::to_string(live.keys) +
         ", hashes " + std::to_string(live.hashes) + ", stores " + std::to_string(live.stores) +
         ", certificates " + std::to_string(live.certificates) + ", messages " +
         std::to_string(live.messages);
}

inline void expectNothingLeftOrMisused(const dovel::capi::control::LiveHandles& liveAtStart,
                                       const dovel::capi::control::Misuse& misuseAtStart) {
  auto live = dovel::capi::control::liveHandles();
  EXPECT_EQ(live.total(), liveAtStart.total()) << liveHandlesText(live);
  auto misuse = dovel::capi::control::misuse();
  EXPECT_EQ(misuse.releasedHandleUses, misuseAtStart.releasedHandleUses)
      << "a handle was used, or released again, after it was released";
  EXPECT_EQ(misuse.orphanUses, misuseAtStart.orphanUses)
      << "a key, hash or message was used after its provider context was released";
  EXPECT_EQ(misuse.staleCertificateUses, misuseAtStart.staleCertificateUses)
      << "a certificate context was used after a forced close of its store";
}

}  // namespace dovel::testcapi
