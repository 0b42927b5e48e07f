// Requests understood by transport-test-agent. Each request on the main port
// starts with an int32 command; synchronous ones are answered on the main
// port.
#ifndef VELMORA_TESTS_TRANSPORT_AGENT_PROTOCOL_H
#define VELMORA_TESTS_TRANSPORT_AGENT_PROTOCOL_H

namespace tagent {

enum Command {
  kEcho = 1,        // string -> int32 0, the same string
  kEvents = 2,      // int32 n -> n callback parcels (int32 i), then int32 n
  kWhoAmI = 3,      // -> app id, $VELMORA_APP_ID, $VELMORA_RUNTIME_DIR,
                    //    $VELMORA_PACKAGES_DIR (strings), int32 session id,
                    //    int32 stdin is /dev/null, int32 $VTEST_PROBE_FD is open,
                    //    int32 stdout is /dev/null, stderr's path; writes
                    //    "whoami from <pid>" to stderr
  kNoReply = 4,     // never answered
  kFlood = 5,       // int32 n, int32 size -> n callback parcels (int32 i,
                    //    string of size bytes), then int32 n
  kSink = 6,        // one-way: int32 seq, string payload
  kSinkReport = 7,  // -> int32 parcels sunk, int32 1 when in order, int32 bytes
};

}  // namespace tagent

#endif
