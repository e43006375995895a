// The admin web page, one self-contained HTML document embedded from web/ui.html
// when the service is built. Internal to httpserver.
#pragma once

#include <string_view>

namespace kestrune::httpserver {

// The bytes of web/ui.html, unchanged.
extern const std::string_view uiHTML;

}  // namespace kestrune::httpserver
