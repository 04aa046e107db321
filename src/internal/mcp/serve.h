// orvane mcp serve: the Model Context Protocol server that Claude Code starts
// as a child and speaks JSON-RPC 2.0 with, one JSON text per line on standard
// input and output. Through its tools the agent reads and stops the broadcast,
// restarts itself, shares images, picks among running broadcasts, moves the
// broadcast to another server and reconfigures tracing; nearly all of it goes
// to the orchestrator over the control socket.
#pragma once

namespace orvane::mcp {

// Answers the requests read from inFd, one line each, strictly one after
// another, writing each answer as one line to outFd; returns at the end of
// the input (or when outFd can no longer be written). Nothing but JSON-RPC
// lines is ever written to outFd.
void HandleMCPServe(int inFd, int outFd);

}  // namespace orvane::mcp
