// Host keys: translation of the host's key codes, the answer rule and the
// bounded queue.
#include "zt41_plugin/editor/host_keys.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zt41_plugin::editor;
using hostwire::editor::HostKeyEvent;
using xshell::NamedKey;

TEST(HostKeyEvent, TranslatesCodesCharactersAndModifiers) {
  struct Case {
    HostKeyEvent in;
    std::optional<NamedKey> named;
    std::string text;
    std::uint8_t modifiers;
    bool translates = true;
  };
  // Each input gives the character, the host's key code, the modifier bits and whether the key is
  // down. Digit codes run upward from 24 for "0", so 33 gives "9" (24 + 9). The rows marked false
  // have neither a usable character nor a known code.
  const Case cases[] = {
      {{-1, 1, 0, true}, NamedKey::Backspace, "", 0},
      {{-1, 19, 0, true}, NamedKey::Enter, "", 0},
      {{13, 4, 0, true}, NamedKey::Enter, "", 0},
      {{-1, 6, 0, false}, NamedKey::Escape, "", 0},
      {{-1, 16, 0, true}, NamedKey::PageDown, "", 0},
      {{-1, 22, 0, true}, NamedKey::Delete, "", 0},
      {{-1, 56, 0, true}, NamedKey::Alt, "", 0},
      {{'a', 0, 1 | 2 | 4 | 8, true}, std::nullopt, "a",
       xshell::mods::shift | xshell::mods::alt | xshell::mods::control | xshell::mods::meta},
      {{0xE9, 0, 0, true}, std::nullopt, "\xC3\xA9", 0},
      // A control character: the code decides.
      {{-1, 7, 0, true}, std::nullopt, " ", 0},
      {{-1, 37, 0, true}, std::nullopt, "-", 0},
      {{-1, 38, 0, true}, std::nullopt, ".", 0},
      {{-1, 24, 0, true}, std::nullopt, "0", 0},
      {{0x9F, 33, 0, true}, std::nullopt, "9", 0},
      {{-1, 70, 0, true}, std::nullopt, "", 0, false},
      {{127, 0, 0, true}, std::nullopt, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "character " << c.in.character << " code " << c.in.key_code);
    const auto key = host_key_event(c.in);
    // A mismatch ends the whole test here, so the reads through the optional below only happen
    // when a key was returned; rows that expect none go on to the next.
    ASSERT_EQ(key.has_value(), c.translates);
    if (!key) continue;
    EXPECT_EQ(key->key.named, c.named);
    EXPECT_EQ(key->key.text, c.text);
    EXPECT_EQ(key->modifiers, c.modifiers);
    EXPECT_EQ(key->down, c.in.down);
    // The host's own key code is not passed on: it stays 0 even for rows translated from one.
    EXPECT_EQ(key->code, 0u);
    EXPECT_FALSE(key->repeat);
  }
}

TEST(HostKeys, TheHostKeepsItsKeysUnlessTheEditorWantsThem) {
  HostKeys keys;
  EXPECT_FALSE(keys.offer({'a', 0, 0, true}));
  EXPECT_TRUE(keys.take().empty());
  keys.wanted = true;
  EXPECT_TRUE(keys.offer({'a', 0, 0, true}));
  EXPECT_TRUE(keys.offer({-1, 70, 0, true})) << "an untranslatable key is swallowed";
  // Two keys were accepted but only one is queued, since the untranslatable one has nothing to
  // deliver. Taking also empties the queue.
  const auto taken = keys.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].key.text, "a");
  EXPECT_TRUE(keys.take().empty());
  // Every offer shows that the host forwards keys, kept or taken.
  EXPECT_EQ(keys.offers.load(), 3u);
}

TEST(HostKeys, The65thQueuedKeyIsDroppedAndRaisesOverflow) {
  HostKeys keys;
  keys.wanted = true;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(keys.offer({'0' + i % 10, 0, 0, true}));
  EXPECT_FALSE(keys.overflow.load());
  // The answer to the host stays true although the key is lost; only the flag tells.
  EXPECT_TRUE(keys.offer({'x', 0, 0, true}));
  EXPECT_TRUE(keys.overflow.load());
  const auto taken = keys.take();
  ASSERT_EQ(taken.size(), 64u);
  // The last key queued was i = 63, and 63 % 10 gives "3". An "x" here would mean an older key had
  // been pushed out instead.
  EXPECT_EQ(taken.back().key.text, "3");
}

} // namespace
