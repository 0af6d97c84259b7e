// Inner steps of TokenApi that no operation runs on its own: the slot lookup of the operations
// that pick their library themselves, and the search over every private key.
#include "token_fixture.h"
#include "token_internal.h"

// Runs one inner step inside an operation's frame (reset, ..., session closed).
struct TokenApiTestAccess {
  static bool accessSlot(TokenApi& api, int32_t slot, bool& rightSlot) {
    TokenApi::OperationScope scope(api);
    api.initVariables(nullptr);
    bool found = api.accessSlot(slot, api.rutoken_, "C_GetSlotList count");
    rightSlot = found && api.slotId_ == api.slots_.at(size_t(slot) - 1);
    return found;
  }
  static bool findPrivateKeys(TokenApi& api, int32_t slot, const std::u16string& userPin,
                              size_t& count) {
    TokenApi::OperationScope scope(api);
    api.initVariables(nullptr);
    bool found = api.selectSlot(slot) && api.findPrivateKeys(userPin);
    count = api.privateKeys_.size();
    return found;
  }
};

namespace tokentest {
namespace {

// Slot numbers count from 1: 0 and below are refused by the lookup itself, not only by the
// callers' checks, and never index the slot list.
TEST_F(TokenApiTest, SlotLookupRefusesNumbersOutsideTheList) {
  layout(3, 0b101, 1, 0);
  struct Case {
    int32_t slot;
    bool found;
  } cases[] = {{1, true}, {2, true}, {3, false}, {0, false}, {-1, false}, {INT32_MIN, false}};
  TokenApi& tokenApi = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    newLog();
    bool rightSlot = false;
    EXPECT_EQ(TokenApiTestAccess::accessSlot(tokenApi, c.slot, rightSlot), c.found);
    EXPECT_EQ(rightSlot, c.found);
    EXPECT_EQ(code(), c.found ? 0 : 4);
    if (!c.found) {
      EXPECT_NE(newLog().find("Slot not found"), std::string::npos);
    }
    EXPECT_EQ(openSessions(), 0u);
  }
}

// Every private key of the token, whatever its id, after the user's login.
TEST_F(TokenApiTest, FindPrivateKeysFindsEveryKeyOrSaysKeysNotFound) {
  layout(2, 0b11, 1, 0);
  makeKeyPair(rutoken(), 0, "1");
  makeKeyPair(rutoken(), 0, "22");
  makeKeyPair(rutoken(), 0, "333");
  struct Case {
    int32_t slot;
    const char* pin;
    bool found;
    size_t count;
    int32_t code;
    const char* logged;
  } cases[] = {
      {1, kUserPin, true, 3, 0, "Finding keys"},
      {2, kUserPin, false, 0, 35, "Keys not found"},  // the second token has no keys
      {1, "wrong-pin", false, 0, 6, "C_Login"},
  };
  TokenApi& tokenApi = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("slot ") + std::to_string(c.slot) + ", " + c.pin);
    newLog();
    size_t count = 99;
    EXPECT_EQ(TokenApiTestAccess::findPrivateKeys(tokenApi, c.slot, wide(c.pin), count), c.found);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(code(), c.code);
    std::string log = newLog();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    if (c.code == 35) {
      EXPECT_NE(lineBefore(log, "] Keys not found").find("### errorCode [35] ###"),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(openSessions(), 0u);
  }
}

}  // namespace
}  // namespace tokentest
