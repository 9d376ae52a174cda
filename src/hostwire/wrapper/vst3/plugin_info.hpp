#pragma once
// The class information of a module's single VST3 class, and the fixed-size
// factory and class records built from it. Every byte not written is zero.
#include "hostwire/plugin.hpp"
#include "hostwire/wrapper/vst3/abi.hpp"

#include <array>
#include <string>
#include <string_view>

namespace hostwire::wrapper::vst3 {

struct PluginInfo {
  std::array<char, 16> cid{};
  std::string name;
  std::string subcategories; // joined with "|"
  std::string vendor;
  std::string version;
  std::string url;
  std::string email;

  template <plugin::Plugin P>
  static PluginInfo of() {
    PluginInfo info;
    for (std::size_t i = 0; i < 16; ++i) info.cid[i] = P::VST3_CLASS_ID[i];
    info.name = std::string(P::NAME);
    for (std::string_view sub : P::VST3_SUBCATEGORIES) {
      if (!info.subcategories.empty()) info.subcategories += '|';
      info.subcategories += sub;
    }
    info.vendor = std::string(P::VENDOR);
    info.version = std::string(P::VERSION);
    info.url = std::string(P::URL);
    info.email = std::string(P::EMAIL);
    return info;
  }

  abi::PFactoryInfo create_factory_info() const noexcept;
  abi::PClassInfo create_class_info() const noexcept;
  abi::PClassInfo2 create_class_info_2() const noexcept;
  abi::PClassInfoW create_class_info_unicode() const noexcept;
};

} // namespace hostwire::wrapper::vst3
