// How kestova prints a daemon reply: lines of a key, ": " and a value, in a
// fixed order, so that people and scripts can read them alike.
#pragma once

#include <ostream>

#include "ipc/protocol.h"

namespace talvoro::kestova {

// The message, then plan, doctor, access session, access logout and status,
// whichever the reply carries.
void printResponse(std::ostream& out, const ipc::Response& reply);

void printPlan(std::ostream& out, const ipc::Plan& plan);
void printDoctor(std::ostream& out, const ipc::Doctor& doctor);
void printAccessSession(std::ostream& out, const ipc::AccessSession& session);
void printStatus(std::ostream& out, const ipc::Status& status);

}  // namespace talvoro::kestova
