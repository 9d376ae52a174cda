#include "hostwire/wrapper/vst3/plugin_info.hpp"

#include "hostwire/wrapper/strings.hpp"

#include <cstring>

namespace hostwire::wrapper::vst3::abi {

bool iid_equal(const char* a, const Iid& b) noexcept {
  return a != nullptr && std::memcmp(a, b.bytes, sizeof b.bytes) == 0;
}

} // namespace hostwire::wrapper::vst3::abi

namespace hostwire::wrapper::vst3 {

namespace {

// The id, cardinality and category that every class record begins with.
template <class Record>
void fill_class_head(Record& info, const std::array<char, 16>& cid) noexcept {
  std::memcpy(info.cid, cid.data(), sizeof info.cid);
  info.cardinality = abi::kManyInstances;
  strlcpy(info.category, sizeof info.category, abi::kVstAudioEffectClass);
}

} // namespace

abi::PFactoryInfo PluginInfo::create_factory_info() const noexcept {
  abi::PFactoryInfo info{};
  strlcpy(info.vendor, sizeof info.vendor, vendor);
  strlcpy(info.url, sizeof info.url, url);
  strlcpy(info.email, sizeof info.email, email);
  info.flags = abi::kUnicode;
  return info;
}

abi::PClassInfo PluginInfo::create_class_info() const noexcept {
  abi::PClassInfo info{};
  fill_class_head(info, cid);
  strlcpy(info.name, sizeof info.name, name);
  return info;
}

abi::PClassInfo2 PluginInfo::create_class_info_2() const noexcept {
  abi::PClassInfo2 info{};
  fill_class_head(info, cid);
  strlcpy(info.name, sizeof info.name, name);
  info.classFlags = abi::kSimpleModeSupported;
  strlcpy(info.subCategories, sizeof info.subCategories, subcategories);
  strlcpy(info.vendor, sizeof info.vendor, vendor);
  strlcpy(info.version, sizeof info.version, version);
  strlcpy(info.sdkVersion, sizeof info.sdkVersion, abi::kVstVersionString);
  return info;
}

abi::PClassInfoW PluginInfo::create_class_info_unicode() const noexcept {
  abi::PClassInfoW info{};
  fill_class_head(info, cid);
  u16strlcpy(info.name, std::size(info.name), name);
  info.classFlags = abi::kSimpleModeSupported;
  strlcpy(info.subCategories, sizeof info.subCategories, subcategories);
  u16strlcpy(info.vendor, std::size(info.vendor), vendor);
  u16strlcpy(info.version, std::size(info.version), version);
  u16strlcpy(info.sdkVersion, std::size(info.sdkVersion), abi::kVstVersionString);
  return info;
}

} // namespace hostwire::wrapper::vst3
