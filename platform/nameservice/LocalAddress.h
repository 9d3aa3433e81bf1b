// This computer's IPv4 address, as the name service knows it.
#pragma once

#include <string>

// The first IPv4 address of this computer's host name that is not a loopback address, in
// dotted-decimal form; when the host name gives none, the first such address of a network
// interface; empty when there is none.
std::string LookupLocalAddress();
