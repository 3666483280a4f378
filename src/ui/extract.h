// Lays the embedded pages out on disk, in a folder named by their content tag, so that the page
// host serves them from files and a new build never shows the pages of an old one.
#pragma once

#include <string>

#include "base/result.h"

namespace palimbrosa::ui {

// dataDir/web-<tag>, laid out when its ".ok" marker is missing. Folders of other tags are left.
base::Result<std::string> Extract(const std::string& dataDir);

}  // namespace palimbrosa::ui
