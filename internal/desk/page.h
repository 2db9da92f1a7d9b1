// The desktop window's page, built into the program from page.html.
//
// page.html stays a file that a browser or an HTML checker can open as it
// is. The build (page.cmake) copies it byte for byte, except for two tokens
// that stand for build settings, each replaced by the setting's value with
// &, <, > and " written as HTML character references:
//   @KESTROVA_DEFAULT_API@   the service's API origin, the address field's value
//   @KESTROVA_EXAMPLE_GIT@   the git field's example address
// Nothing else in the file is touched, so the page holds no other @NAME@
// text; the build fails when either token is missing.
#pragma once

#include <string_view>

namespace kestrova::desk {

// The whole page, served unchanged at "/".
std::string_view Page();

}  // namespace kestrova::desk
