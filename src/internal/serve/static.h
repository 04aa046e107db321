// The viewer page's files and the plain stream list.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/serve/api.h"

namespace orvane::serve {

// A file of the web directory by plain name ([A-Za-z0-9._-], not starting
// with "."), with a content type fixed by its extension; 404 otherwise.
HttpResponse ServeAsset(const std::string& web_dir, const std::string& name);
// An HTML list of (stream id, live) with links to /lives/<id>, live first.
HttpResponse IndexPage(std::vector<std::pair<std::string, bool>> streams);

}  // namespace orvane::serve
