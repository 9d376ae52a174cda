// The mock plug-in as a module with both faces ("zt41-mock.clap", also placed
// as the bundle ZT41Mock.vst3), for the host harness.
#include "mock_plugin.hpp"

#include "hostwire/wrapper/clap/entry.hpp"
#include "hostwire/wrapper/vst3/factory.hpp"

HOSTWIRE_CLAP_EXPORT(mock::MockPlugin)
HOSTWIRE_VST3_EXPORT(mock::MockPlugin)
