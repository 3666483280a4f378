// The finding facet's making, and the App's side of it: the page's and the scanner's calls reach
// the App, which implements their interfaces, and are handed on here in one line each.
#include "app/finding/finding.h"

#include "app/app.h"

namespace palimbrosa::app {

Finding::Finding(App& app) : app(app) {}

void App::startScan() {
  finding().startScan();
}
void App::stopScan() {
  finding().stopScan();
}
void App::OnFound(const std::string& name, const std::string& ip, int port) {
  finding().OnFound(name, ip, port);
}
void App::OnFoundHow(const std::string& name, const std::string& ip, int port,
                     const std::string& how) {
  finding().OnFoundHow(name, ip, port, how);
}
void App::OnScanQuiet() {
  finding().OnScanQuiet();
}
void App::hostHere(const std::string& name, bool lock) {
  finding().hostHere(name, lock);
}

}  // namespace palimbrosa::app
