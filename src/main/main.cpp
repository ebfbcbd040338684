#include "main/loop.h"

int main(int argc, char** argv) { return orvek::agent::runAgent(argc, argv); }
