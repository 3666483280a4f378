// The DJ facet's making and the page's crate messages, which reach it through App's calls.
#include "app/dj/dj.h"

#include "app/app.h"

namespace palimbrosa::app {

Dj::Dj(App& app) : app(app) {}

void AppCalls::djMessage(const std::string& name, const wire::Object& m) {
  self().djFacet().djMessage(name, m);
}

}  // namespace palimbrosa::app
