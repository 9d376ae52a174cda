// The one translation unit that compiles the TOML reader's implementation; all
// others see its declarations only.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
