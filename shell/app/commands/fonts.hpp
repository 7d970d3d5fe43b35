#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/platform/ipc.hpp"

namespace zembu::shell {

inline constexpr std::string_view fontsFileName = "fonts.json";
inline constexpr std::string_view fontIdPrefix = "imported-";
inline constexpr std::size_t maxFontIdBytes = 100;
inline constexpr std::size_t maxFonts = 50;
inline constexpr std::size_t maxFontValueBytes = 29360128;  // 28 MiB

// imported_fonts for a trusted page: without `id`, every stored font record;
// with `id`, stores `value` under it (or removes it when `value` is none)
// and answers an empty array.
platform::IpcResult importedFonts(const std::filesystem::path& dataDir, const std::optional<std::string>& id,
                                  const std::optional<std::string>& value);

}  // namespace zembu::shell
