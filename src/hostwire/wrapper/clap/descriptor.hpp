#pragma once
// The CLAP plug-in descriptor built from a plug-in type's constants: owned,
// NUL-terminated copies of every text and the feature list ending in null. The
// record does not move once built (the host keeps pointers into it).
#include "hostwire/log.hpp"
#include "hostwire/plugin.hpp"
#include "hostwire/wrapper/clap/abi.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace hostwire::wrapper::clap {

class PluginDescriptor {
public:
  template <plugin::Plugin P>
  explicit PluginDescriptor(std::type_identity<P>)
      : id_(checked(P::CLAP_ID, "`CLAP_ID` contained null bytes")),
        name_(checked(P::NAME, "`NAME` contained null bytes")),
        vendor_(checked(P::VENDOR, "`VENDOR` contained null bytes")),
        url_(checked(P::URL, "`URL` contained null bytes")),
        version_(checked(P::VERSION, "`VERSION` contained null bytes")),
        manual_url_(checked(P::CLAP_MANUAL_URL, "`CLAP_MANUAL_URL` contained null bytes")),
        support_url_(checked(P::CLAP_SUPPORT_URL, "`CLAP_SUPPORT_URL` contained null bytes")),
        description_(checked(P::CLAP_DESCRIPTION, "`CLAP_DESCRIPTION` contained null bytes")) {
    for (std::string_view f : P::CLAP_FEATURES) features_.push_back(checked(f, "`CLAP_FEATURES` contained null bytes"));
    for (const auto& f : features_) feature_ptrs_.push_back(f.c_str());
    feature_ptrs_.push_back(nullptr);
    record_ = clap_plugin_descriptor_t{VERSION,          id_.c_str(),      name_.c_str(),
                                       vendor_.c_str(),  url_.c_str(),     manual_url_.c_str(),
                                       support_url_.c_str(), version_.c_str(), description_.c_str(),
                                       feature_ptrs_.data()};
  }
  PluginDescriptor(const PluginDescriptor&) = delete;
  PluginDescriptor& operator=(const PluginDescriptor&) = delete;

  const clap_plugin_descriptor_t* record() const noexcept { return &record_; }
  const std::string& id() const noexcept { return id_; }

private:
  static std::string checked(std::string_view text, std::string_view message) {
    if (text.find('\0') != std::string_view::npos) log::panic(message);
    return std::string(text);
  }

  std::string id_, name_, vendor_, url_, version_, manual_url_, support_url_, description_;
  std::vector<std::string> features_;
  std::vector<const char*> feature_ptrs_;
  clap_plugin_descriptor_t record_{};
};

} // namespace hostwire::wrapper::clap
