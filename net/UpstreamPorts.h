// The local ports of the gateway's own outgoing connections. A listener of the gateway uses them
// to tell a connection that the gateway itself opened (a browser's request aimed back at it).
#pragma once

// A port is entered once per socket that holds it; Remove takes one entry away.
void AddUpstreamPort(unsigned port);
void RemoveUpstreamPort(unsigned port);
bool IsUpstreamPort(unsigned port);
