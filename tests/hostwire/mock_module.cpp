// The mock plug-in as a CLAP module ("zt41-mock.clap"), for the host harness.
#include "mock_plugin.hpp"

#include "hostwire/wrapper/clap/entry.hpp"

HOSTWIRE_CLAP_EXPORT(mock::MockPlugin)
