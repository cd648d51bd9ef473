// Built only by the test ComrouterHeaders.AreNotPublic, which expects it not
// to compile: linking comrouter does not give a program the daemon's headers.
#include "protocol.h"

int main() { return 0; }
