// The tape change at end of media. Until the handshake with the operator side
// is built, a tape change cannot succeed: the caller's reply text (the end of
// media the library reported) is left as it is, so the client learns why.
#include "common/log.h"
#include "media/media.h"

int VOR_sync(BCK_MESSAGE* msg, const char* requested_label) {
    (void)msg;
    LogPrintf("%l0 KMS_Interface: VOR_sync: tape change not available (requested label %s), Returning -1",
              requested_label ? requested_label : "none");
    return -1;
}
