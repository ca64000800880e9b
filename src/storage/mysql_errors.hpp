// Error mapping for Connector/C (internal to storage): which failures mean a
// lost connection, which end the server's session, and the texts for the
// library's own failures.
#pragma once

#include <string>

namespace storage {

extern const char* const invalidConnection;
extern const char* const unknownPlugin;

bool isClientNetworkLoss(unsigned code);
// Server errors after which the server ends the session itself.
bool serverEndsSession(unsigned code);
// Texts for the client library's own failures, worded as this service
// reports them; anything unexpected keeps the library's message.
std::string clientErrorText(unsigned code, const char* message);
// Errors that a server sends before its greeting carry no SQLSTATE; the
// library then reports "HY000", which is how they are recognised.
bool sentBeforeGreeting(unsigned code);

}  // namespace storage
