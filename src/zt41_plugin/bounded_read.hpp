#pragma once
// Whole-file reads of the user's small files (settings, presets, the preset
// overlay) that cannot hang or exhaust memory: the file is opened without
// blocking (a FIFO does not wait for a writer), must be a regular file, and may
// hold at most `limit` bytes.
//
// Any thread; no shared state.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zt41_plugin::bounded_read {

inline constexpr std::size_t LIMIT = std::size_t{1} << 20;  // 1 MiB

// The file's bytes; none when no file exists at `path`; else an error
// "path: reason" (no permission, a folder, a FIFO or device, larger than the limit).
std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& path,
                                                             std::size_t limit = LIMIT);

// "path: error text of errno value `error`".
std::string error_text(const std::filesystem::path& path, int error);

} // namespace zt41_plugin::bounded_read
