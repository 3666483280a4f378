// The App's side of the network-health facet: the page's and the party's calls reach the App,
// which implements their interfaces, and are handed on here in one line each.
#include "app/nethealth/nethealth.h"

#include "app/app.h"

namespace palimbrosa::app {

void App::netFrameTotals(const Totals& totals) {
  netHealth().netFrameTotals(totals);
}
void App::netFrameNew() {
  netHealth().netFrameNew();
}
void App::netFrameFlip(const Totals& totals) {
  netHealth().netFrameFlip(totals);
}
void App::OnNets(const netbook::View& view) {
  netHealth().OnNets(view);
}
void App::OnNets(const wire::Object& line) {
  netHealth().OnNets(line);
}
void App::OnHostNetEvent(int32_t ev, const std::string& id, const std::string& name,
                         const std::string& by, const std::string& line) {
  netHealth().OnHostNetEvent(ev, id, name, by, line);
}
void App::OnNetEvent(int32_t ev, const std::string& id, const std::string& name,
                     const std::string& by) {
  netHealth().OnNetEvent(ev, id, name, by);
}
void App::OnRest(bool on, bool automatic, const std::string& by) {
  netHealth().OnRest(on, automatic, by);
}
void App::OnIdent(const std::string& by) {
  netHealth().OnIdent(by);
}
void App::OnRenamed(const std::string& name, const std::string& by) {
  netHealth().OnRenamed(name, by);
}
void App::netRest(const std::string& id, bool on) {
  netHealth().netRest(id, on);
}
void App::netKeep(const std::string& id, bool keep) {
  netHealth().netKeep(id, keep);
}
void App::netAutoRest(bool on) {
  netHealth().netAutoRest(on);
}
void App::netIdent(const std::string& id) {
  netHealth().netIdent(id);
}
void App::netLabel(const std::string& id, const std::string& name) {
  netHealth().netLabel(id, name);
}

}  // namespace palimbrosa::app
