#include "cmd/wiring.h"

int main() { return kelvo::cmd::Execute(); }
