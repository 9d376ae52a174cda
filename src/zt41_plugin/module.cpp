// The plug-in module's entry points: the CLAP entry record and the VST3
// factory functions, both for the one instrument type.
//
// GCC 12 at -O2 reports a false -Wrestrict overlap inside std::string's
// operator+ once the wrapper's message texts are inlined here (a known
// compiler fault in libstdc++'s char_traits copy); nothing overlaps.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "hostwire/wrapper/clap/entry.hpp"
#include "hostwire/wrapper/vst3/factory.hpp"
#pragma GCC diagnostic pop
#include "zt41_plugin/zt41.hpp"

HOSTWIRE_CLAP_EXPORT(zt41_plugin::Zt41)
HOSTWIRE_VST3_EXPORT(zt41_plugin::Zt41)
