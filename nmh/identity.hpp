#pragma once
// Who the bridge is to the browsers and which extensions may start it. The same values go into
// the caller check and into the manifests.

#include <array>
#include <string_view>

namespace orvane::nmh {

inline constexpr std::string_view kHostName = "com.quindel.orvane";
inline constexpr std::string_view kDescription = "ORVANE \u2014 Quindel Download Manager";

// Chromium extension ids (32 letters a to p), in their fixed order. The last is the id that the key
// of the test extension (tests/nmh/extension) gives it, so that a real browser can be tested.
inline constexpr std::array<std::string_view, 3> kChromiumIds{
    "gnfbelgpmkbodkpahmhkjndbfgcmkjpl",
    "hddacoojjbnpbmoeblkdcpkpnmebcojc",
    "bjgbhiejcfekkenfmnmffjaigeliakah",
};
inline constexpr std::string_view kFirefoxId = "orvane@quindel";

}  // namespace orvane::nmh
