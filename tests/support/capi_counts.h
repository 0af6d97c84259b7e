// The check that ends a test of code over the CryptoAPI stand-in: no handle left open that the
// test opened, and no misuse counted since it began (a handle used or released again after its
// release, a key, hash or message used after its context went, a context used after a forced
// close of its store).
#pragma once

#include <gtest/gtest.h>

#include "capi_control.h"

namespace dovel::testcapi {

inline void expectNothingLeftOrMisused(const dovel::capi::control::LiveHandles& liveAtStart,
                                       const dovel::capi::control::Misuse& misuseAtStart) {
  auto live = dovel::capi::control::liveHandles();
  EXPECT_EQ(live.total(), liveAtStart.total())
      << "providers " << live.providers << ", keys " << live.keys << ", hashes " << live.hashes << ", stores "
      << live.stores << ", certificates " << live.certificates << ", messages " << live.messages;
  auto misuse = dovel::capi::control::misuse();
  EXPECT_EQ(misuse.releasedHandleUses, misuseAtStart.releasedHandleUses)
      << "a handle was used, or released again, after it was released";
  EXPECT_EQ(misuse.orphanUses, misuseAtStart.orphanUses)
      << "a key, hash or message was used after its provider context was released";
  EXPECT_EQ(misuse.staleCertificateUses, misuseAtStart.staleCertificateUses)
      << "a certificate context was used after a forced close of its store";
}

}  // namespace dovel::testcapi
