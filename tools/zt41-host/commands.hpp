#pragma once
// The harness's commands; each returns the process exit status and writes its
// report to standard output (errors to standard error).
#include "host.hpp"

#include <string>
#include <vector>

namespace zt41_host {

// Runs every check on the module; 0 when all pass.
int validate(const std::string& module_path);

} // namespace zt41_host
