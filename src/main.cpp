#include "cmd/execute.h"

int main(int argc, char** argv) { return orvane::cmd::Execute(argc, argv); }
