// The VST3 factory and its class records.
#include "mock_plugin.hpp"

#include "hostwire/wrapper/vst3/factory.hpp"
#include "hostwire/wrapper/vst3/plugin_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

namespace abi = hostwire::wrapper::vst3::abi;
using hostwire::wrapper::vst3::Factory;
using hostwire::wrapper::vst3::PluginInfo;

// A filled record for the tests below. email is not set here, which lets them check that an empty
// text gives a field of zeros.
PluginInfo product_info() {
  PluginInfo info;
  // The id is exactly 16 characters, so the copy takes all of them and leaves out the literal's
  // terminator.
  std::memcpy(info.cid.data(), "NimbelWorksZT41!", 16);
  info.name = "ZT-41";
  info.subcategories = "Instrument|Synth";
  info.vendor = "Nimbel Works";
  info.version = "0.2.8";
  info.url = "https://example.invalid/zt-41";
  return info;
}

// N comes from the array type, so the check runs to the end of the field, not to the first zero.
// from is the first byte that must be zero: 12 for the vendor, whose text has 12 characters.
template <std::size_t N>
bool all_zero(const char (&bytes)[N], std::size_t from) {
  return std::all_of(bytes + from, bytes + N, [](char c) { return c == 0; });
}

TEST(Vst3PluginInfo, RecordsHoldTheClassDataAndZeroesElsewhere) {
  const PluginInfo info = product_info();

  const abi::PFactoryInfo factory = info.create_factory_info();
  EXPECT_STREQ(factory.vendor, "Nimbel Works");
  EXPECT_TRUE(all_zero(factory.vendor, 12));
  EXPECT_TRUE(all_zero(factory.email, 0));
  EXPECT_EQ(factory.flags, 16);

  const abi::PClassInfo c1 = info.create_class_info();
  EXPECT_EQ(std::memcmp(c1.cid, "NimbelWorksZT41!", 16), 0); // no terminator inside the id
  EXPECT_EQ(c1.cardinality, 0x7FFFFFFF);
  EXPECT_STREQ(c1.name, "ZT-41");

  const abi::PClassInfo2 c2 = info.create_class_info_2();
  EXPECT_EQ(std::memcmp(c2.category, "Audio Module Class", 18), 0);
  EXPECT_TRUE(all_zero(c2.category, 18)); // 14 zero bytes follow
  EXPECT_EQ(c2.classFlags, 2u);
  EXPECT_STREQ(c2.subCategories, "Instrument|Synth");
  EXPECT_STREQ(c2.version, "0.2.8");
  EXPECT_STREQ(c2.sdkVersion, "VST 3.6.14");

  const abi::PClassInfoW cw = info.create_class_info_unicode();
  EXPECT_EQ(std::u16string(cw.name), u"ZT-41");
  EXPECT_EQ(std::u16string(cw.vendor), u"Nimbel Works");
  EXPECT_EQ(std::u16string(cw.sdkVersion), u"VST 3.6.14");
  EXPECT_STREQ(cw.category, "Audio Module Class");
  EXPECT_EQ(cw.classFlags, 2u);
}

// A 64-character field keeps 63 of the 70 characters and a terminator. The wide record counts in
// char16_t units, so it cuts at the same character.
TEST(Vst3PluginInfo, LongNamesAreCutToTheFieldLessOne) {
  PluginInfo info = product_info();
  info.name = std::string(70, 'n');
  const abi::PClassInfo c1 = info.create_class_info();
  EXPECT_EQ(std::string(c1.name), std::string(63, 'n'));
  const abi::PClassInfoW cw = info.create_class_info_unicode();
  EXPECT_EQ(std::u16string(cw.name), std::u16string(63, u'n'));
}

TEST(Vst3PluginInfo, ThePluginTypeGivesItsIdentity) {
  const PluginInfo info = PluginInfo::of<mock::MockPlugin>();
  EXPECT_EQ(std::string(info.cid.data(), 16), "InvalidMockZT41!");
  EXPECT_EQ(info.subcategories, "Instrument|Synth");
  EXPECT_EQ(info.email, "");
}

// Owns the one reference that get_plugin_factory hands out and gives it back at the end of the
// test, also when an ASSERT returns early. It must not be copied: both copies would release the
// same reference.
struct FactoryRef {
  abi::IPluginFactory* f = hostwire::wrapper::vst3::Exports<mock::MockPlugin>::get_plugin_factory();
  ~FactoryRef() {
    if (f != nullptr) f->release();
  }
};

TEST(Vst3Factory, EachCallGivesItsOwnObjectWithOneReference) {
  FactoryRef a, b;
  ASSERT_NE(a.f, nullptr);
  ASSERT_NE(a.f, b.f);
  EXPECT_EQ(a.f->addRef(), 2u);
  EXPECT_EQ(a.f->release(), 1u);
  // a went up to 2 and back before this; b still starts from 1, so the two objects do not share a
  // counter.
  EXPECT_EQ(b.f->addRef(), 2u);
  EXPECT_EQ(b.f->release(), 1u);
}

TEST(Vst3Factory, QueryInterfaceAnswersTheThreeFactoryIdsAndNothingElse) {
  FactoryRef ref;
  for (const abi::Iid* id : {&abi::FUnknown_iid, &abi::IPluginFactory_iid, &abi::IPluginFactory2_iid,
                             &abi::IPluginFactory3_iid}) {
    void* obj = nullptr;
    ASSERT_EQ(ref.f->queryInterface(reinterpret_cast<const char*>(id->bytes), &obj), abi::kResultOk);
    EXPECT_EQ(obj, static_cast<void*>(static_cast<abi::IPluginFactory*>(ref.f)));
    // release returns the remaining count: 2 after the query, 1 now. Without this call the factory
    // would outlive ref.
    EXPECT_EQ(ref.f->release(), 1u); // the query added exactly one reference
  }
  // Starts non-null so that the null seen afterwards must have been written by the refused query.
  void* obj = &ref;
  EXPECT_EQ(ref.f->queryInterface(reinterpret_cast<const char*>(abi::IComponent_iid.bytes), &obj),
            abi::kNoInterface);
  EXPECT_EQ(obj, nullptr);
}

TEST(Vst3Factory, ClassQueriesRefuseOtherIndicesAndNullRecords) {
  FactoryRef ref;
  // The downcast relies on what the test above shows: a query for IPluginFactory3 returns this
  // same address.
  auto* f3 = static_cast<abi::IPluginFactory3*>(ref.f);
  abi::PClassInfo c1{};
  abi::PClassInfo2 c2{};
  abi::PClassInfoW cw{};
  EXPECT_EQ(f3->countClasses(), 1);
  EXPECT_EQ(f3->getClassInfo(1, &c1), abi::kInvalidArgument);
  EXPECT_EQ(f3->getClassInfo(-1, &c1), abi::kInvalidArgument);
  EXPECT_EQ(f3->getClassInfo(0, nullptr), abi::kInvalidArgument);
  EXPECT_EQ(f3->getClassInfo2(1, &c2), abi::kInvalidArgument);
  EXPECT_EQ(f3->getClassInfoUnicode(1, &cw), abi::kInvalidArgument);
  EXPECT_EQ(f3->getFactoryInfo(nullptr), abi::kInvalidArgument);
  ASSERT_EQ(f3->getClassInfoUnicode(0, &cw), abi::kResultOk);
  EXPECT_EQ(std::u16string(cw.name), u"Mock");
  EXPECT_EQ(f3->setHostContext(nullptr), abi::kResultOk);
}

TEST(Vst3Factory, CreateInstanceRefusesNullsAndForeignClassIds) {
  FactoryRef ref;
  void* obj = &ref;
  const char* iid = reinterpret_cast<const char*>(abi::IComponent_iid.bytes);
  EXPECT_EQ(ref.f->createInstance(nullptr, iid, &obj), abi::kInvalidArgument);
  EXPECT_EQ(ref.f->createInstance("InvalidMockZT41!", iid, nullptr), abi::kInvalidArgument);
  // Differs from the mock's id in the last character only, so a match has to take in all 16 bytes.
  EXPECT_EQ(ref.f->createInstance("InvalidMockZT41?", iid, &obj), abi::kInvalidArgument);
  EXPECT_EQ(obj, nullptr);
}

} // namespace
