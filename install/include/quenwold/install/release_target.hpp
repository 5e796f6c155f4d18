#pragma once
// Which product and system a release is for, and which system a program file
// is for: a launcher must never put in its own place a program its system
// cannot start, since nothing could replace that one again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quenwold/install/manifest.hpp"

namespace quenwold {

inline constexpr std::string_view windows_x64 = "windows-x64";
inline constexpr std::string_view linux_x64 = "linux-x64";

// The bytes at a program's start that program_platform needs.
inline constexpr std::size_t program_head_size = 4096;

// The system a program is for, read off the start of its file: windows-x64
// for a PE image of an x86-64 Windows program, linux-x64 for an ELF program of
// x86-64 Linux (position-independent ones included). Nothing for anything
// else: a DLL or object file, a script, another machine, a cut-off header, or
// PE headers further in than program_head_size.
std::optional<std::string_view> program_platform(std::string_view head);

// The channel of a launcher built without one, and of manifests that name none.
inline constexpr std::string_view default_channel = "live";

// Why a launcher of this product and platform, asking for this channel, must
// not install the release: "this release is for {product} {platform}
// {channel}, not for this launcher" (the members the manifest has). Nothing
// when it may. A member the manifest leaves out binds nothing, so manifests
// from before the binding read as they always did.
std::optional<std::string> release_target_refusal(const Manifest& manifest, std::string_view product,
                                                  std::string_view platform,
                                                  std::string_view channel = default_channel);

}  // namespace quenwold
