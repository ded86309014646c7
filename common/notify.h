// Readiness for a service manager: a program started by systemd with
// Type=notify says when it serves. Elsewhere this does nothing.
#pragma once

// Sends "READY=1" to the datagram socket named by $NOTIFY_SOCKET (a path,
// or '@' for an abstract name). 1 when sent, 0 when there is no such socket
// or the send failed.
int cm_notify_ready();
