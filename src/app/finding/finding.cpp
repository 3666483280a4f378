// The finding facet's making, and the App's side of it: the page's and the scanner's calls reach
// the App, which implements their interfaces, and are handed on here in one line each.
#include "app/finding/finding.h"

#include "app/app.h"

namespace palimbrosa::app {

Finding::Finding(App& app) : app(app) {}

void AppCalls::startScan() {
  self().finding().startScan();
}
void AppCalls::stopScan() {
  self().finding().stopScan();
}
void AppCalls::OnFound(const std::string& name, const std::string& ip, int port) {
  self().finding().OnFound(name, ip, port);
}
void AppCalls::OnFoundHow(const std::string& name, const std::string& ip, int port,
                          const std::string& how) {
  self().finding().OnFoundHow(name, ip, port, how);
}
void AppCalls::OnScanQuiet() {
  self().finding().OnScanQuiet();
}
void AppCalls::hostHere(const std::string& name, bool lock) {
  self().finding().hostHere(name, lock);
}

}  // namespace palimbrosa::app
