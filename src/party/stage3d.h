// The host's record of the 3D room: whether 3D sound is on and which playing set the roles were
// last sent for. Host::stage3dAssign and its neighbours (stage3d.cpp) own it.
#pragma once

#include <mutex>
#include <string>

namespace palimbrosa::party {

struct stage3dRoom {
  std::mutex mu;  // the fields below; the "stage" line is broadcast under it
  bool on = false;
  std::string ids;       // the member ids of the last assignment, joined by '\0'; empty forces one
  bool relayed = false;  // a switch command reached this host: it wins over a resumed switch
};

}  // namespace palimbrosa::party
