#pragma once
// The desktop program's identity. The bundle identifier doubles as the
// application id, the X11 window class and the desktop-file id, so the
// desktop environment, notifications and window matching all agree on one
// name.

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvex::desktop {

inline constexpr std::string_view kBundleName = "Quorvex";
inline constexpr std::string_view kBundleIdentifier = "com.quorvex.desktop";
inline constexpr std::string_view kBundleVersion = "3.0.0";

// The desktop program's full name, as its own output lines name it.
inline constexpr std::string_view kProgramFullName = "Quorvex Desktop";

// The seller's marketplace programme, as sale notifications and the main
// window's tagline name it.
inline constexpr std::string_view kMarketplaceProgramName = "Amazon Print-on-Demand";

// Start of every line the desktop writes to its standard streams:
// "[Quorvex Desktop] ".
inline constexpr auto kLinePrefixText = [] {
  std::array<char, kProgramFullName.size() + 3> text{};
  text.front() = '[';
  std::copy(kProgramFullName.begin(), kProgramFullName.end(), text.begin() + 1);
  text[text.size() - 2] = ']';
  text.back() = ' ';
  return text;
}();
inline constexpr std::string_view kLinePrefix(kLinePrefixText.data(), kLinePrefixText.size());

}  // namespace quorvex::desktop
