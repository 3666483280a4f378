// The App's side of the network-health facet: the page's and the party's calls reach the App,
// which implements their interfaces, and are handed on here in one line each.
#include "app/nethealth/nethealth.h"

#include "app/app.h"

namespace palimbrosa::app {

// Passes network-health calls on AppCalls to the facet that does the work, reached through self()
// and netHealth(). Arguments go on unchanged, nothing is returned, and no state is kept or lock
// taken here, so the facet's methods run on the caller's thread and must do their own locking.
void AppCalls::netFrameTotals(const Totals& totals) {
  self().netHealth().netFrameTotals(totals);
}
void AppCalls::netFrameNew() {
  self().netHealth().netFrameNew();
}
void AppCalls::netFrameFlip(const Totals& totals) {
  self().netHealth().netFrameFlip(totals);
}
// The two OnNets overloads differ only in the form of the view, typed here and a wire object
// below; the argument's type picks the facet's matching overload.
void AppCalls::OnNets(const netbook::View& view) {
  self().netHealth().OnNets(view);
}
void AppCalls::OnNets(const wire::Object& line) {
  self().netHealth().OnNets(line);
}
// Carries one argument more than OnNetEvent, the text in line, so the two events stay separate
// calls down to the facet.
void AppCalls::OnHostNetEvent(int32_t ev, const std::string& id, const std::string& name,
                              const std::string& by, const std::string& line) {
  self().netHealth().OnHostNetEvent(ev, id, name, by, line);
}
void AppCalls::OnNetEvent(int32_t ev, const std::string& id, const std::string& name,
                          const std::string& by) {
  self().netHealth().OnNetEvent(ev, id, name, by);
}
void AppCalls::OnRest(bool on, bool automatic, const std::string& by) {
  self().netHealth().OnRest(on, automatic, by);
}
void AppCalls::OnIdent(const std::string& by) {
  self().netHealth().OnIdent(by);
}
void AppCalls::OnRenamed(const std::string& name, const std::string& by) {
  self().netHealth().OnRenamed(name, by);
}
void AppCalls::netRest(const std::string& id, bool on) {
  self().netHealth().netRest(id, on);
}
void AppCalls::netKeep(const std::string& id, bool keep) {
  self().netHealth().netKeep(id, keep);
}
void AppCalls::netAutoRest(bool on) {
  self().netHealth().netAutoRest(on);
}
void AppCalls::netIdent(const std::string& id) {
  self().netHealth().netIdent(id);
}
void AppCalls::netLabel(const std::string& id, const std::string& name) {
  self().netHealth().netLabel(id, name);
}

}  // namespace palimbrosa::app
