// The typed readers of the party line's timing lines, on both sides: what a member reads from
// the host's "tunes", "listen", "cal_adj" and "drift", and what the host reads from a member's
// "tune", "pos" and "env". Each is a pure function of the received object, so that what a peer
// may send is read in one place the handlers and the fuzz targets share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "party/client_listener.h"
#include "party/host_listener.h"
#include "wire/value.h"

namespace palimbrosa::party {

// "tunes": every member's tune and lock, its fine tune where not 0 and its proposal where it has
// one. At most 25 entries are read; an entry without an id or with a tune beyond -800..800 is
// skipped. None when the line has no list under "t".
struct TunesLine {
  TunesById tunes;
  MsById fines;
  MsById proposals;
};
std::optional<TunesLine> ReadTunes(const wire::Object& m);
// One device's entry of "tunes"; its fine tune only where not 0.
wire::Object TunesEntryOf(const std::string& id, int64_t tune, bool locked, int64_t fine,
                          std::optional<int64_t> proposal, bool earphones);

// A member's "tune": its own tune, lock and fine tune, and whether the move answers a correction
// ("ca"), follows a moved sound path ("pm") or comes from earphones ("ea"). None when the tune
// lies beyond -800..800.
struct TuneLine {
  int64_t nu = 0;
  bool answer = false;
  bool pathMoved = false;
  bool locked = false;
  bool earphones = false;
  int64_t fine = 0;
};
std::optional<TuneLine> ReadTune(const wire::Object& m);
// The "tune" a member sends; a proposal beyond the tune's range is left out.
wire::Object TuneLineOf(const TuneLine& tune, std::optional<int64_t> proposal);

// "listen": the window's party-time start (0 when unreadable), its length held within
// 200..20000 ms (10000 when missing), the reference it plays and whether it is a quiet one.
struct ListenLine {
  int64_t t0 = 0;
  int32_t ms = 0;
  std::string ref;
  bool quiet = false;
};
ListenLine ReadListen(const wire::Object& m);

// The member id to milliseconds under "adj" of "cal_adj" and "drift"; none when "adj" holds no
// object.
std::optional<MsById> ReadAdj(const wire::Object& m);

// "cal_adj": the round's corrections and its report, cut to 600 UTF-16 units.
struct CalAdjLine {
  MsById adj;
  std::string report;
};
std::optional<CalAdjLine> ReadCalAdj(const wire::Object& m);

// A member's "pos": its player's start on the party's timeline for the state of seq, and the
// spread of that reading. id is the member the line names, when it names one.
struct PosLine {
  std::optional<std::string> id;
  int64_t t0 = 0;
  int64_t seq = -1;
  int64_t spread = 0;
};
PosLine ReadPos(const wire::Object& m);
// The "pos" a member sends, naming the member when id is set.
wire::Object PosLineOf(const PosLine& pos);

// A member's "env": the envelope's window start, its base64 text, and the member's clock reading
// at its first value when the line carries one.
struct EnvLine {
  int64_t t0 = 0;
  std::string data;
  int64_t c0 = 0;
  bool c0Present = false;
};
EnvLine ReadEnv(const wire::Object& m);

// The envelope an "env" carries, as values 0..1, shifted to start at the window's start when the
// line says where its first value began. None when the text is too long, decodes to nothing or to
// more values than a round holds, or its start lies too far from the window's.
std::optional<std::vector<float>> EnvelopeValues(const EnvLine& line);

// The envelope shifted to start at t0 when its first value's span began at c0; none when c0 lies
// too far off or nothing would be left.
std::optional<std::vector<float>> AlignEnvelope(std::vector<float> values, int64_t t0, int64_t c0);

}  // namespace palimbrosa::party
