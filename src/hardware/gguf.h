// What placement needs from a GGUF model file's own header: the count of repeating layers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tesmira::hardware {

// At most this much of a file is read for its key-value section: the vocabulary's arrays
// come before the layer count in some files, and a large one takes a few MiB.
inline constexpr std::uint64_t kGgufHeaderLimit = 64ull << 20;

// `<general.architecture>.block_count` of a GGUF (version 2 or later) file, read from the
// key-value section alone and within kGgufHeaderLimit. nullopt when the file is not a
// regular readable GGUF file, is cut short, declares sizes past the limit, nests arrays,
// or lacks either key or a count from 1 to 65535.
std::optional<std::uint32_t> gguf_block_count(const std::filesystem::path& file);

}  // namespace tesmira::hardware
