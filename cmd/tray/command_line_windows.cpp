// The tray quotes command lines with the agent's helper (agent::QuoteArg),
// which lives with the agent's service installation; it is built into the
// tray from there.
#include "cmd/agent/install.cpp"
