#pragma once
// The built-in pictures' subcommands of zt41-panel-tool:
//   pictures OUT.png                         contact sheet and the checks of every picture
//   picture KIND W H [--frame F] OUT.png     one resampled part of the picture store
#include <string_view>
#include <vector>

// Runs `pictures` or `picture`; returns the exit status.
int pictures_command(std::string_view command, const std::vector<std::string_view>& args);
