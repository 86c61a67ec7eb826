// The "zINSTREAM" stream of one item as it goes over the wire: the command,
// the chunks behind their big-endian lengths (transformed when `encrypt` is
// on) and the terminator, handed to the connection in gathered batches.
#pragma once

#include "hostinterface.h"
#include "platform/tcpclient.h"

namespace tolveav {

// Sends the command, the chunks and the terminator, in batches; false at the
// first send that fails, after which nothing more is sent. The host's bytes
// are never written.
bool SendStream(platform::TcpClient& client, bool encrypt, const ScanRequest& request);

}  // namespace tolveav
