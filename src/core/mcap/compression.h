// How a file's chunks are compressed: what the writer's options name and the
// chunk compressor implements, without either needing the other.
#pragma once

namespace kiv::mcap {

enum class Compression { none, zstd };

}  // namespace kiv::mcap
