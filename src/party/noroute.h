// Whether a failed dial means that this PC's own network offered no way to the host, as opposed
// to a host that did not answer. The join code redials quickly in that case.
#pragma once

namespace palimbrosa::party {

// err is the system error number of the failure (0 when it had none): true for network down,
// network unreachable and host unreachable.
bool noRouteErr(int err);

}  // namespace palimbrosa::party
