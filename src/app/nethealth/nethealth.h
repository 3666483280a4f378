// The party's network health as this PC takes part in it: the App's network-health facet. It
// runs this PC's network report loop, keeps this PC's side of the host's health view (the view
// for the page, this PC's rest, the host's events, identify and label) and turns the page's
// network tools into the host's operations.
//
// The facet is made with its App and lives as long as it. Its state is the loop's and the
// view's part of the App's network record (app.nt), which the party's asks, invitations and
// volume share under the record's own lock; the facet holds a reference to it. The lock rules
// are the record's: nt.mu is never held with the App's mu, nor while the probe is read, the page
// is asked, the host or the client is called, a note is written or the party view is pushed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/pages.h"
#include "netbook/report.h"
#include "netbook/view.h"
#include "wire/value.h"

namespace palimbrosa::party {
class Client;
class Host;
}  // namespace palimbrosa::party

namespace palimbrosa::app {

class App;
struct netRecord;

class NetHealth {
 public:
  explicit NetHealth(App& app);
  NetHealth(const NetHealth&) = delete;
  NetHealth& operator=(const NetHealth&) = delete;

  // ---- the network report loop ----
  void netStart();
  void netStop();
  // The welcome of the current client: the host's word on this PC's rest, then the loop.
  void netWelcome(const std::shared_ptr<party::Client>& c);
  // A take-over: before the new host listens (inheritNet), and once this PC hosts (netTookOver).
  void inheritNet(const std::shared_ptr<party::Host>& h);
  void netTookOver();
  // This PC's name in the party: the master's label, else its own name.
  std::string myPartyName();
  // The page's player totals: answered when asked, new frame, flipped.
  void netFrameTotals(const Totals& totals);
  void netFrameNew();
  void netFrameFlip(const Totals& totals);
  void netTick(int64_t gen);
  void sendNetReport(int64_t gen);
  std::optional<std::vector<int64_t>> askTotals(int64_t gen, int64_t waitMs);
  void sendFlip(int64_t gen);

  // ---- the health view, rest and the host's words ----
  void OnNets(const netbook::View& view);
  void OnNets(const wire::Object& line);
  void netView(const netbook::View& view);
  void OnHostNetEvent(int32_t ev, const std::string& id, const std::string& name,
                      const std::string& by, const std::string& line);
  void OnNetEvent(int32_t ev, const std::string& id, const std::string& name,
                  const std::string& by);
  void showNetEvent(int kind, const std::string& id, const std::string& name,
                    const std::string& by);
  void OnRest(bool on, bool automatic, const std::string& by);
  void setResting(bool on, bool automatic, const std::string& by);
  void OnIdent(const std::string& by);
  void OnRenamed(const std::string& name, const std::string& by);

  // ---- the page's network tools ----
  struct netManager {
    bool ok = false;
    std::shared_ptr<party::Host> host;      // on the host PC
    std::shared_ptr<party::Client> client;  // on a member PC
  };
  // May this PC manage the party's network (it hosts or holds the deck)?
  netManager canManageNet();
  void netRest(const std::string& id, bool on);
  void netKeep(const std::string& id, bool keep);
  void netAutoRest(bool on);
  void netIdent(const std::string& id);
  void netLabel(const std::string& id, const std::string& name);

 private:
  App& app;
  netRecord& nt;
};

}  // namespace palimbrosa::app
