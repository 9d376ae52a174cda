// The plug-in module's entry points: the CLAP entry record and the VST3
// factory functions, both for the one instrument type.
#include "hostwire/wrapper/clap/entry.hpp"
#include "hostwire/wrapper/vst3/factory.hpp"
#include "zt41_plugin/zt41.hpp"

HOSTWIRE_CLAP_EXPORT(zt41_plugin::Zt41)
HOSTWIRE_VST3_EXPORT(zt41_plugin::Zt41)
