// The staying facet's making. None of the App's listener or page-message methods is its own:
// the App's callbacks and party moves call it where the ladder takes a step.
#include "app/staying/staying.h"

#include "app/app.h"

namespace palimbrosa::app {

Staying::Staying(App& app) : app(app) {}

}  // namespace palimbrosa::app
